import { useCallback, useEffect, useMemo, useState } from "react";
import { QRCodeSVG } from "qrcode.react";
import { UiCommands } from "../host/commands";
import { notify_account_changed, show_toast } from "../host/bus";
import { use_coalesce_timer, use_core_event, use_reads } from "../host/hooks";
import { belongs, fits, made, use_made, use_made_error, type TunnelWish, type WishKind } from "../host/made";
import { lists, use_list } from "../host/lists";
import { open_link } from "../host/shell";
import { tunnel_address } from "../lib/nav";
import { header_rule_refusal, rules_of } from "../lib/rules";
import { is_active, is_persistent, PORT_ERROR, read_port, remove_body, tunnel_chips, with_project } from "../lib/tunnels";
import type { AccountState, CloudflaredInfo, TunnelConfig, TunnelView } from "../lib/types";
import {
  Button,
  Card,
  Chip,
  CodeText,
  EmptyState,
  Field,
  MessageNotice,
  Notice,
  PageHead,
  Segmented,
  Spinner,
  TextInput,
  Toggle,
  UrlLink,
} from "../widgets/basic";
import {
  CopyIcon,
  ExternalIcon,
  GearIcon,
  GlobeIcon,
  PlayIcon,
  PlusIcon,
  QrIcon,
  StopIcon,
  TerminalIcon,
  TrashIcon,
} from "../widgets/icons";
import { ConfirmDialog, Sheet } from "../widgets/Sheet";
import {
  copy_with_toast,
  DeclaredNotice,
  EndpointGroups,
  NamePortRow,
  on_enter,
  SheetError,
  SheetFooter,
  use_action,
  use_open_request,
  use_port_field,
  type EndpointPageProps,
} from "./shared";
import { MoveToProjectButton } from "./MoveToProjectButton";
import { ProjectField } from "./ProjectField";
import { RulesEditor } from "./RulesEditor";
import "../styles/pages.css";

// Where quick tunnels get their random names, and the maker's own domain
// for persistent ones when the account has not told us its base domain.
const QUICK_DOMAIN = "trycloudflare.com";
const SERVICE_DOMAIN = "bramblecot.com";

const AUTOSTART_HINT =
  "Comes up whenever Bramblecot does — with “Start Bramblecot at login” in Settings, that means after a reboot too.";

type Run = (key: string, action: () => Promise<unknown>, toast?: string) => Promise<void>;

export function PublicUrlsPage({ scope, openId, onOpened }: EndpointPageProps) {
  const [cloudflared, setCloudflared] = useState<CloudflaredInfo | null>(null);
  const [account, setAccount] = useState<AccountState | null>(null);
  const [sharePort, setSharePort] = useState("3000");
  // Every button action on a tunnel runs here, under its busy key; the list
  // is not read again by it.
  const action = use_action();
  const { is_busy, error, setError } = action;
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<TunnelConfig | null>(null);
  const [logsOf, setLogsOf] = useState<string | null>(null);
  const [qrUrl, setQrUrl] = useState<string | null>(null);
  const [removing, setRemoving] = useState<TunnelView | null>(null);

  // A failed read of the list shows as the page error; the list stays.
  const all = use_list(lists.tunnels, { onFailure: setError });
  const tunnels = useMemo(() => (scope === null ? all : all.filter((v) => v.config.project === scope)), [all, scope]);
  const load = useCallback(() => lists.tunnels.refresh(), []);
  const showAccount = use_reads(setAccount, () => setAccount(null));
  const readAccount = useCallback(() => showAccount(UiCommands.account()), [showAccount]);
  const showCloudflared = use_reads(setCloudflared, () => setCloudflared({ path: null, version: null }));

  useEffect(() => {
    void lists.tunnels.load();
    void showCloudflared(UiCommands.cloudflaredInfo());
    void readAccount();
  }, [scope, readAccount, showCloudflared]);

  // The list follows tunnel changes by itself; the logs come with it, so an
  // open logs sheet asks for the lines of its tunnel.
  const loadSoon = use_coalesce_timer(() => void load(), 120);
  use_core_event((e) => {
    if (e.type === "tunnel_log" && e.id === logsOf) loadSoon();
  });

  use_open_request(openId, tunnels, (v) => v.config.id, (v) => setEditing(v.config), onOpened);

  const run: Run = async (key, act, toast) => {
    await action.run(async () => {
      await act();
      if (toast) show_toast(toast);
    }, key);
  };

  const quickShare = async () => {
    const port = read_port(sharePort);
    if (port === null) {
      setError(PORT_ERROR);
      return;
    }
    // A tunnel an earlier press made for this scope, which has not started
    // since and which nothing else changed, is gone on with rather than made
    // again. The press reads the list again itself.
    await run(
      "first",
      () =>
        made.share.make({
          name: `localhost:${port}`,
          port,
          kind: { kind: "quick" },
          autostart: false,
          project: scope,
          start: true,
        }),
      "Sharing — the address appears when Cloudflare answers",
    );
  };

  // A press's failure about the tunnel it made goes once that tunnel is
  // removed, started or changed elsewhere.
  const shownError = use_made_error(made.share, all, error);
  const byId = new Map(tunnels.map((v) => [v.config.id, v]));
  const logsView = logsOf === null ? undefined : byId.get(logsOf);
  const editingView = editing ? byId.get(editing.id) : undefined;

  return (
    <div className="page public-urls">
      <PageHead
        title="Public URLs"
        lede="An https address anyone can open, pointing at a port on this machine. Instant ones are free and change on every start; a signed-in account keeps the same name."
        actions={
          tunnels.length > 0 && (
            <Button variant="primary" onClick={() => setCreating(true)}>
              <PlusIcon /> New public URL
            </Button>
          )
        }
      />
      {cloudflared && cloudflared.path === null && (
        <Notice tone="warn">
          cloudflared was not found. Install it with your package manager (Cloudflare publishes a Debian package; then{" "}
          <CodeText>sudo apt install cloudflared</CodeText>), put it on your <CodeText>PATH</CodeText>, or set its path
          in Settings.
        </Notice>
      )}
      {shownError && <MessageNotice text={shownError} />}
      {tunnels.length === 0 ? (
        <EmptyState
          title="Share what you are running"
          hint="Tell Bramblecot which port your dev server is on. You get back an https address anyone can open, with nothing to set up and no account."
          action={
            <div className="row share-row">
              <Field label="Port" className="field-narrow">
                <TextInput
                  mono
                  inputMode="numeric"
                  placeholder="3000"
                  value={sharePort}
                  onChange={(e) => setSharePort(e.target.value)}
                  onKeyDown={on_enter(() => void quickShare(), is_busy("first"))}
                />
              </Field>
              <Button variant="primary" disabled={is_busy("first")} onClick={() => void quickShare()}>
                {is_busy("first") ? <Spinner /> : <GlobeIcon />} Share it
              </Button>
              <Button onClick={() => setCreating(true)}>More options</Button>
            </div>
          }
        />
      ) : (
        <EndpointGroups
          items={tunnels.map((v) => v.config)}
          scope={scope}
          keyOf={(c) => c.id}
          render={(c) => (
            <TunnelCard
              view={byId.get(c.id)!}
              busy={is_busy(c.id)}
              run={run}
              onMove={(project) =>
                // The move sheet shows this one's failure.
                action.busy_while(async () => {
                  await UiCommands.updateTunnel(with_project(c, project));
                  void load();
                  show_toast(project ? `Moved to ${project}` : "Removed from its project");
                }, c.id)
              }
              onSettings={() => setEditing(c)}
              onCopyFailed={setError}
              onLogs={() => setLogsOf(c.id)}
              onQr={setQrUrl}
              onRemove={() => setRemoving(byId.get(c.id)!)}
            />
          )}
        />
      )}

      <NewPublicUrlDialog
        open={creating}
        scope={scope}
        account={account}
        views={all}
        onClose={() => setCreating(false)}
        onCreated={() => {
          // The press has read the list again itself.
          setCreating(false);
          void readAccount();
          notify_account_changed();
        }}
      />
      {editing && (
        <TunnelSettingsDialog
          config={editing}
          running={editingView?.status.state === "running"}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      )}
      <Sheet
        open={logsView !== undefined}
        wide
        title={`Logs · ${logsView?.config.name ?? ""}`}
        onClose={() => setLogsOf(null)}
      >
        {logsView && logsView.status.logs.length > 0 ? (
          <pre className="logs selectable">{logsView.status.logs.join("\n")}</pre>
        ) : (
          <p className="sheet-text">No output yet.</p>
        )}
      </Sheet>
      <Sheet open={qrUrl !== null} title="Open on your phone" onClose={() => setQrUrl(null)}>
        {qrUrl !== null && (
          <div className="qr">
            <div className="qr-panel">
              <QRCodeSVG value={qrUrl} size={220} level="L" boostLevel marginSize={0} bgColor="#ffffff" fgColor="#000000" />
            </div>
            <CodeText className="qr-url">{qrUrl}</CodeText>
          </div>
        )}
      </Sheet>
      <ConfirmDialog
        open={removing !== null}
        title={`Remove ${removing?.config.name ?? ""}?`}
        body={removing ? remove_body(removing.config) : ""}
        confirmLabel="Remove tunnel"
        onClose={() => setRemoving(null)}
        onConfirm={() => {
          const v = removing!;
          setRemoving(null);
          void run(v.config.id, () => UiCommands.removeTunnel(v.config.id), "Tunnel removed").then(() => {
            if (v.config.url_id) notify_account_changed();
          });
        }}
      />
    </div>
  );
}

function TunnelCard({
  view,
  busy,
  run,
  onMove,
  onSettings,
  onCopyFailed,
  onLogs,
  onQr,
  onRemove,
}: {
  view: TunnelView;
  busy: boolean;
  run: Run;
  onMove: (project: string | null) => Promise<void>;
  onSettings: () => void;
  onCopyFailed: (text: string) => void;
  onLogs: () => void;
  onQr: (url: string) => void;
  onRemove: () => void;
}) {
  const c = view.config;
  const active = is_active(view);
  const persistent = is_persistent(c);
  const address = tunnel_address(view);
  return (
    <Card className="tunnel-card">
      <div className="tunnel-top">
        <div className="tunnel-title">
          <h2 className="card-title">{c.name}</h2>
          <div className="chips">
            {tunnel_chips(view).map((chip) => (
              <Chip key={chip.text} tone={chip.tone} pulse={chip.pulse}>
                {chip.text}
              </Chip>
            ))}
          </div>
        </div>
        <div className="tunnel-actions">
          {active ? (
            <Button
              disabled={busy}
              title={`Stop ${c.name}`}
              onClick={() => void run(c.id, () => UiCommands.stopTunnel(c.id), "Tunnel stopped")}
            >
              {busy ? <Spinner /> : <StopIcon />} Stop
            </Button>
          ) : (
            <Button
              variant="primary"
              disabled={busy}
              title={`Start ${c.name}`}
              onClick={() => void run(c.id, () => UiCommands.startTunnel(c.id))}
            >
              {busy ? <Spinner /> : <PlayIcon />} Start
            </Button>
          )}
          <MoveToProjectButton name={c.name} project={c.project ?? null} source={c.source ?? null} onMove={onMove} />
          <Button variant="quiet" size="sm" icon title={`Settings for ${c.name}`} onClick={onSettings}>
            <GearIcon />
          </Button>
          <Button variant="quiet" size="sm" icon title={`Logs of ${c.name}`} onClick={onLogs}>
            <TerminalIcon />
          </Button>
          <Button
            variant="danger"
            size="sm"
            icon
            disabled={busy}
            title={persistent ? `Remove ${c.name} and give the URL back` : `Remove ${c.name}`}
            onClick={onRemove}
          >
            <TrashIcon />
          </Button>
        </div>
      </div>
      <p className="small dim tunnel-target">
        {persistent || c.kind === "quick" ? (
          <>
            Forwards to <CodeText>{`http://localhost:${c.port}`}</CodeText>
          </>
        ) : (
          <>
            Hostname <CodeText>{c.hostname ? c.hostname : "set in Cloudflare"}</CodeText>, routed by Cloudflare
          </>
        )}
      </p>
      {address && (
        <div className="address-line">
          <UrlLink url={address} />
          <Button
            size="sm"
            title={`Copy ${address}`}
            onClick={() => copy_with_toast(address, "URL copied", onCopyFailed)}
          >
            <CopyIcon /> Copy
          </Button>
          <Button
            size="sm"
            icon
            title={`Open ${address} in the browser`}
            onClick={() => open_link(address)}
          >
            <ExternalIcon />
          </Button>
          <Button size="sm" icon title={`QR code for ${address}`} onClick={() => onQr(address)}>
            <QrIcon />
          </Button>
        </div>
      )}
      {view.status.state === "error" && <MessageNotice text={view.status.message ?? ""} />}
      <div className="card-foot">
        <Toggle
          checked={c.autostart}
          onChange={(autostart) => void run(c.id, () => UiCommands.updateTunnel({ ...c, autostart }))}
          label="Start automatically"
          hint={AUTOSTART_HINT}
        />
      </div>
    </Card>
  );
}

type Kind = "quick" | "persistent" | "named";

function NewPublicUrlDialog({
  open,
  scope,
  account,
  views,
  onClose,
  onCreated,
}: {
  open: boolean;
  scope: string | null;
  account: AccountState | null;
  // Every tunnel, in the scope or not.
  views: TunnelView[];
  onClose: () => void;
  onCreated: () => void;
}) {
  const [name, setName] = useState("");
  const port = use_port_field("3000");
  const [kind, setKind] = useState<Kind>("quick");
  const [token, setToken] = useState("");
  const [hostname, setHostname] = useState("");
  const [autostart, setAutostart] = useState(false);
  const [startNow, setStartNow] = useState(true);
  const action = use_action();
  // A tunnel this sheet made for this scope that did not start: the sheet
  // is about it until it starts, is removed or changed elsewhere, or the
  // user asks for a new one.
  const made_here = use_made(made.sheet, views);
  const pending = made_here && belongs(made_here.made, scope) ? made_here.view : null;
  const sheetError = use_made_error(made.sheet, views, action.error);

  // Only an opening clears the errors; the fields keep their text, or show
  // the tunnel the sheet is about as it is now.
  const [wasOpen, setWasOpen] = useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (open) {
      action.setError(null);
      port.clear();
      if (pending) {
        const c = pending.config;
        setName(c.name === `localhost:${c.port}` ? "" : c.name);
        port.setText(String(c.port));
        setKind(is_persistent(c) ? "persistent" : c.kind);
        if (c.kind === "named" && !is_persistent(c)) {
          setToken(c.token ?? "");
          setHostname(c.hostname ?? "");
        }
        setAutostart(c.autostart);
      }
    }
  }

  const signedIn = account?.signed_in === true;
  const wishKind = (): WishKind =>
    kind === "named" ? { kind: "named", token: token.trim(), hostname: hostname.trim() } : { kind };

  const create = async () => {
    const p = port.check();
    if (p === null) return;
    await action.run(async () => {
      const wish: TunnelWish = {
        name: name.trim() || `localhost:${p}`,
        port: p,
        kind: wishKind(),
        autostart,
        project: scope,
        start: startNow,
      };
      await made.sheet.make(wish);
      setName("");
      setToken("");
      setHostname("");
      show_toast(startNow ? "Tunnel starting" : "Tunnel created");
      onCreated();
    });
  };

  const serviceDomain = account?.base_domain || SERVICE_DOMAIN;

  return (
    <Sheet
      open={open}
      title="New public URL"
      onClose={onClose}
      footer={
        <SheetFooter
          label="Create"
          busy={action.busy}
          disabled={kind === "persistent" && !signedIn}
          onCancel={onClose}
          onConfirm={() => void create()}
        />
      }
    >
      {pending && <MadeNotice config={pending.config} kind={wishKind()} startNow={startNow} />}
      {kind === "named" ? (
        <div className="row row-between">
          <span className="sheet-text">A Cloudflare tunnel you made yourself.</span>
          <Button size="sm" onClick={() => setKind("quick")}>
            Use a Bramblecot URL instead
          </Button>
        </div>
      ) : (
        <div className="stack">
          <Segmented
            label="Kind of public URL"
            value={kind}
            onChange={setKind}
            options={[
              { value: "quick", label: "Instant" },
              { value: "persistent", label: "Keeps its name" },
            ]}
          />
          <p className="small dim">
            {kind === "quick"
              ? `A random ${QUICK_DOMAIN} address. Nothing to set up, and a new address every time it starts.`
              : `A name of your own on ${serviceDomain} that survives restarts. Needs an account.`}
          </p>
        </div>
      )}
      <NamePortRow name={name} onName={setName} port={port} namePlaceholder="My app" portPlaceholder="3000" focusName />
      {kind === "persistent" && !signedIn && (
        <Notice tone="warn">Sign in from Settings to claim a stable URL, or use a quick URL for now.</Notice>
      )}
      {kind === "named" && (
        <>
          <Field
            label="Tunnel token"
            hint="In Cloudflare Zero Trust, open Networks, then Tunnels, create a tunnel and copy its token. Add a public hostname pointing to http://localhost:<port> in the same screen."
          >
            <TextInput
              mono
              spellCheck={false}
              autoComplete="off"
              placeholder="eyJhIjoiNmY…"
              value={token}
              onChange={(e) => setToken(e.target.value)}
            />
          </Field>
          <Field label="Public hostname" hint="Shown as the tunnel URL. The routing itself lives in Cloudflare.">
            <TextInput
              mono
              spellCheck={false}
              placeholder="app.example.com"
              value={hostname}
              onChange={(e) => setHostname(e.target.value)}
            />
          </Field>
        </>
      )}
      <Toggle checked={startNow} onChange={setStartNow} label="Start now" />
      <Toggle
        checked={autostart}
        onChange={setAutostart}
        label="Start automatically"
        hint="Comes up whenever Bramblecot does, instead of waiting for you to press Start."
      />
      <p className="small dim">
        Visitors reach your server through Bramblecot, so the traffic shows up in Requests and follows the same header,
        password and IP rules as a local domain. You can turn that off in the URL's settings afterwards.
      </p>
      {kind !== "named" && (
        <div>
          <Button size="sm" variant="quiet" onClick={() => setKind("named")}>
            I already have a Cloudflare tunnel
          </Button>
        </div>
      )}
      {sheetError && <SheetError text={sheetError} />}
    </Sheet>
  );
}

const KIND_NAMES: Record<Kind, string> = {
  quick: "an instant URL",
  persistent: "a URL that keeps its name",
  named: "a Cloudflare tunnel of your own",
};

// What Create does while the sheet is about a tunnel it made that did not
// start, and the way to a new tunnel instead.
function MadeNotice({ config, kind, startNow }: { config: TunnelConfig; kind: WishKind; startNow: boolean }) {
  const same = fits(config, kind);
  return (
    <Notice tone="info">
      <div className="made-notice">
        <span>
          <CodeText>{config.name}</CodeText> was made and has not started.{" "}
          {same
            ? `Create saves these settings to it${startNow ? " and starts it" : ""}.`
            : `It is ${KIND_NAMES[is_persistent(config) ? "persistent" : config.kind]}: Create makes a new one and leaves it as it is.`}
        </span>
        {same && (
          <Button size="sm" onClick={() => made.sheet.forget()}>
            Make a new one instead
          </Button>
        )}
      </div>
    </Notice>
  );
}

function TunnelSettingsDialog({
  config,
  running,
  onClose,
  onSaved,
}: {
  config: TunnelConfig;
  running: boolean;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [title] = useState(config.name);
  const [copy, setCopy] = useState<TunnelConfig>(config);
  const port = use_port_field(String(config.port));
  const [valid, setValid] = useState(true);
  const action = use_action();
  const refusal = header_rule_refusal(action.error, copy.headers);
  const persistent = is_persistent(config);

  const save = async () => {
    const p = port.check();
    if (p === null) return;
    await action.run(async () => {
      await UiCommands.updateTunnel({ ...copy, port: p, name: copy.name.trim() || `localhost:${p}` });
      show_toast(running ? "Saved. Restart the tunnel to apply." : "Tunnel saved");
      onSaved();
    });
  };

  return (
    <Sheet
      open
      title={`Tunnel · ${title}`}
      onClose={onClose}
      footer={<SheetFooter label="Save" busy={action.busy} disabled={!valid} onCancel={onClose} onConfirm={() => void save()} />}
    >
      <NamePortRow name={copy.name} onName={(name) => setCopy({ ...copy, name })} port={port} />
      <ProjectField
        value={copy.project ?? null}
        onChange={(project) => setCopy(with_project(copy, project))}
        disabled={config.source ? `Decided by ${config.source}.` : undefined}
      />
      {persistent && (
        <p className="small dim">
          Persistent URL <CodeText>{`https://${config.hostname ?? ""}`}</CodeText>. Changing the port re-points it;
          removing the tunnel gives the URL back to your account.
        </p>
      )}
      {config.kind === "named" && !persistent && (
        <>
          <Field label="Tunnel token">
            <TextInput
              mono
              spellCheck={false}
              autoComplete="off"
              value={copy.token ?? ""}
              onChange={(e) => setCopy({ ...copy, token: e.target.value })}
            />
          </Field>
          <Field label="Public hostname">
            <TextInput
              mono
              spellCheck={false}
              value={copy.hostname ?? ""}
              onChange={(e) => setCopy({ ...copy, hostname: e.target.value })}
            />
          </Field>
          <p className="small dim">
            Named tunnels are routed by Cloudflare. Point the public hostname at{" "}
            <CodeText>{"http://localhost:<proxy port>"}</CodeText> in the dashboard to record their traffic here.
          </p>
        </>
      )}
      {(config.kind === "quick" || persistent) && (
        <Toggle
          checked={copy.via_proxy}
          onChange={(via_proxy) => setCopy({ ...copy, via_proxy })}
          label="Let Bramblecot see this traffic"
          hint="Visitors reach your server through Bramblecot, which is what records the exchanges and applies your header, password and IP rules. Off sends them straight to the port."
        />
      )}
      <RulesEditor
        value={rules_of(copy)}
        onChange={(rules) => {
          if (refusal !== null) action.setError(null);
          setCopy({ ...copy, ...rules });
        }}
        onValid={setValid}
        originalHostHint="the public hostname"
        refusal={refusal}
      />
      {config.source && <DeclaredNotice source={config.source} project={config.project} />}
      {running && <Notice tone="info">This tunnel is live. Changes apply on the next start.</Notice>}
      {action.error && refusal === null && <SheetError text={action.error} />}
    </Sheet>
  );
}
