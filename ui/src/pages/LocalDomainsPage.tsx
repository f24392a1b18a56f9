import { useCallback, useEffect, useMemo, useState } from "react";
import { UiCommands, error_text } from "../host/commands";
import { show_toast } from "../host/bus";
import { use_core_event, use_reads } from "../host/hooks";
import { lists, use_list } from "../host/lists";
import { open_link } from "../host/shell";
import { addresses_card, domain_chips, hosts_behind, lan_address, names_card, parse_target } from "../lib/domains";
import { target_url } from "../lib/endpoints";
import { domain_url } from "../lib/project";
import { header_rule_refusal, rules_of } from "../lib/rules";
import type { CaInfo, DomainConfig, PortsStatus, ProxyStatus, SystemInfo } from "../lib/types";
import {
  Button,
  Card,
  Chip,
  CodeText,
  EmptyState,
  Eyebrow,
  Field,
  MessageNotice,
  Notice,
  PageHead,
  Spinner,
  TextInput,
  Toggle,
  UrlLink,
} from "../widgets/basic";
import { CopyIcon, ExternalIcon, GearIcon, PlusIcon, ShieldIcon, TrashIcon } from "../widgets/icons";
import { ConfirmDialog, Sheet } from "../widgets/Sheet";
import {
  copy_with_toast,
  DeclaredNotice,
  EndpointGroups,
  on_enter,
  SheetError,
  SheetFooter,
  use_action,
  use_focus_target,
  use_open_request,
  type EndpointPageProps,
} from "./shared";
import { MoveToProjectButton } from "./MoveToProjectButton";
import { ProjectField } from "./ProjectField";
import { RulesEditor } from "./RulesEditor";
import "../styles/pages.css";

export function LocalDomainsPage({ scope, openId, onOpened }: EndpointPageProps) {
  const [proxy, setProxy] = useState<ProxyStatus | null>(null);
  const [ca, setCa] = useState<CaInfo | null>(null);
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [hostsInSync, setHostsInSync] = useState<boolean | null>(null);
  const [ports, setPorts] = useState<PortsStatus | null>(null);
  const [name, setName] = useState("");
  const [target, setTarget] = useState("3000");
  const [nameError, setNameError] = useState<string | null>(null);
  const action = use_action();
  const { is_busy, error, setError } = action;
  const [output, setOutput] = useState<string | null>(null);
  const [editing, setEditing] = useState<DomainConfig | null>(null);
  const [removing, setRemoving] = useState<DomainConfig | null>(null);
  const [nameId, focusName] = use_focus_target();

  // A failed read of the list shows as the page error; the list stays.
  const all = use_list(lists.domains, { onFailure: setError });
  const domains = useMemo(() => (scope === null ? all : all.filter((d) => d.project === scope)), [all, scope]);

  const showProxy = use_reads(setProxy);
  const showCa = use_reads(setCa);
  const showHostsInSync = use_reads(setHostsInSync);
  const showPorts = use_reads(setPorts);
  const showSystem = use_reads(setSystem);
  const readStatus = useCallback(() => {
    void showProxy(UiCommands.proxyStatus());
    void showCa(UiCommands.caInfo());
    void showHostsInSync(UiCommands.hostsInSync());
    void showPorts(UiCommands.portsStatus());
  }, [showProxy, showCa, showHostsInSync, showPorts]);
  const reload = useCallback(() => {
    void lists.domains.refresh();
    readStatus();
  }, [readStatus]);

  useEffect(() => {
    void lists.domains.load();
    readStatus();
    void showSystem(UiCommands.systemInfo());
  }, [scope, readStatus, showSystem]);

  // The list follows domain changes by itself; the status cards are this page's.
  use_core_event((e) => {
    if (e.type === "domains_changed" || e.type === "proxy_changed") readStatus();
  });

  use_open_request(openId, domains, (d) => d.id, setEditing, onOpened);

  // A text answer is the output, shown instead of the toast.
  const run = (key: string, act: () => Promise<unknown>, toast?: string) => {
    setOutput(null);
    return action.run(async () => {
      const answer = await act();
      if (typeof answer === "string") setOutput(answer);
      else if (toast) show_toast(toast);
      reload();
    }, key);
  };

  const add = () => {
    const host = name.trim();
    if (host === "") {
      setNameError("Enter a name, such as myapp.");
      focusName();
      return;
    }
    setNameError(null);
    void run(
      "add",
      async () => {
        const config = await UiCommands.addDomain(host, target);
        if (scope !== null) await UiCommands.updateDomain({ ...config, project: scope });
        setName("");
      },
      "Domain added",
    );
  };

  const addresses = addresses_card(proxy, ports);
  const behind = hosts_behind(system, domains, hostsInSync);
  const names = names_card(system, behind);
  const installed = ca?.installed === true;

  return (
    <div className="page local-domains">
      <PageHead
        title="Local domains"
        lede="Give each dev server a name with HTTPS, reachable from every device on your network."
      />
      <div className="status-cards">
        <Card className="status-card">
          <Eyebrow>Addresses</Eyebrow>
          <div className="status-card-value">
            {/* The dot stays with the first line, and the ports break only
                between the two addresses. */}
            <span className="status-card-ports">
              <span className={addresses.running ? "dot dot-ok" : "dot dot-bad"} aria-hidden="true" />
              {addresses.ports ? (
                <CodeText>
                  <span className="nowrap">{addresses.ports[0]}</span> · <span className="nowrap">{addresses.ports[1]}</span>
                </CodeText>
              ) : (
                <span>Not answering</span>
              )}
            </span>
            {addresses.button === "enable" && (
              <Button
                size="sm"
                variant="primary"
                title={ports?.hint}
                disabled={is_busy("ports")}
                onClick={() => void run("ports", () => UiCommands.enablePorts())}
              >
                {is_busy("ports") && <Spinner />}
                Use 80 and 443
              </Button>
            )}
            {addresses.button === "restart" && (
              <Button
                size="sm"
                variant="primary"
                title="80 and 443 are allowed; the app must restart to bind them"
                onClick={() => {
                  UiCommands.restartApp().catch((e) => setError(error_text(e)));
                }}
              >
                Restart to apply
              </Button>
            )}
          </div>
          <p className="status-card-note">{addresses.note}</p>
        </Card>
        <Card className="status-card">
          <Eyebrow>Certificate</Eyebrow>
          <div className="status-card-value">
            <span>{installed ? "Trusted by this computer" : "Not trusted yet"}</span>
            {!installed && (
              <Button
                size="sm"
                variant="primary"
                disabled={is_busy("ca")}
                onClick={() => void run("ca", () => UiCommands.installCa())}
              >
                {is_busy("ca") ? <Spinner /> : <ShieldIcon />} Trust
              </Button>
            )}
          </div>
          <p className="status-card-note">
            {installed
              ? "https addresses open without a warning."
              : "Your browser warns on every https address until you trust it. One click; it asks for your password."}
          </p>
        </Card>
        <Card className="status-card">
          <Eyebrow>Who can find them</Eyebrow>
          <div className="status-card-value">
            <span>{names.value}</span>
            {behind && (
              <Button size="sm" disabled={is_busy("hosts")} onClick={() => void run("hosts", () => UiCommands.syncHosts())}>
                {is_busy("hosts") && <Spinner />}
                Fix it
              </Button>
            )}
          </div>
          <p className="status-card-note">{names.note}</p>
        </Card>
      </div>
      {proxy?.errors.map((text, i) => <MessageNotice tone="warn" key={i} text={text} />)}
      {error && <MessageNotice text={error} />}
      {output && (
        <Notice tone="ok">
          <pre className="output selectable">{output}</pre>
        </Notice>
      )}
      <Card className="add-domain">
        <div className="add-domain-row">
          <Field label="Domain" error={nameError} className="add-domain-name" id={nameId}>
            <div className="suffix-input">
              <TextInput
                mono
                placeholder="myapp"
                autoComplete="off"
                spellCheck={false}
                value={name}
                onChange={(e) => setName(e.target.value)}
                onKeyDown={on_enter(add, is_busy("add"))}
              />
              <span className="suffix mono13 dim" aria-hidden="true">
                .local
              </span>
            </div>
          </Field>
          <Field label="Target" className="add-domain-target">
            <TextInput
              mono
              placeholder="3000 or http://host:port"
              autoComplete="off"
              spellCheck={false}
              value={target}
              onChange={(e) => setTarget(e.target.value)}
              onKeyDown={on_enter(add, is_busy("add"))}
            />
          </Field>
          <Button variant="primary" className="add-domain-button" disabled={is_busy("add")} onClick={add}>
            {is_busy("add") ? <Spinner /> : <PlusIcon />} Add domain
          </Button>
        </div>
        <p className="small dim">
          A plain name becomes a <CodeText>.local</CodeText> domain, a full name such as <CodeText>shop.test</CodeText>{" "}
          works through the hosts file. The target is a port on this machine, or any <CodeText>host:port</CodeText> on
          your network.
        </p>
      </Card>
      {domains.length === 0 ? (
        <EmptyState
          title="Give your dev server a name"
          hint="Add one above: myapp becomes https://myapp.local pointing at the port you name, and a phone on the same Wi-Fi opens that same address."
        />
      ) : (
        <EndpointGroups
          items={domains}
          scope={scope}
          keyOf={(d) => d.id}
          render={(d) => (
            <DomainRow
              domain={d}
              proxy={proxy}
              ca={ca}
              busy={is_busy(d.id)}
              onSettings={() => setEditing(d)}
              onCopyFailed={setError}
              onRemove={() => setRemoving(d)}
              onMove={async (project) => {
                await UiCommands.updateDomain({ ...d, project });
                reload();
                show_toast(project ? `Moved to ${project}` : "Removed from its project");
              }}
            />
          )}
        />
      )}
      {system?.lan_ip && domains.length > 0 && (
        <p className="small dim">
          From a phone on the same Wi-Fi, open the domain directly, or visit{" "}
          <CodeText>{lan_address(system.lan_ip, proxy)}</CodeText> for the list of domains.
        </p>
      )}
      {editing && (
        <DomainSettingsDialog
          config={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            reload();
          }}
        />
      )}
      <ConfirmDialog
        open={removing !== null}
        title={`Remove ${removing?.host ?? ""}?`}
        body={
          !removing
            ? ""
            : removing.source
              ? `${removing.host} is declared in ${removing.source}, so removing it here lasts until the next reload — Bramblecot reads that file at every start. Delete the entry from the file to remove it for good.`
              : "The name stops resolving on your network and its routing rules are deleted. The server it points at keeps running."
        }
        confirmLabel="Remove domain"
        onClose={() => setRemoving(null)}
        onConfirm={() => {
          const d = removing!;
          setRemoving(null);
          void run(d.id, () => UiCommands.removeDomain(d.id), "Domain removed");
        }}
      />
    </div>
  );
}

function DomainRow({
  domain,
  proxy,
  ca,
  busy,
  onSettings,
  onCopyFailed,
  onRemove,
  onMove,
}: {
  domain: DomainConfig;
  proxy: ProxyStatus | null;
  ca: CaInfo | null;
  busy: boolean;
  onSettings: () => void;
  onCopyFailed: (text: string) => void;
  onRemove: () => void;
  onMove: (project: string | null) => Promise<void>;
}) {
  const url = domain_url(domain, proxy);
  return (
    <Card className="card-compact domain-row">
      <div className="domain-main">
        <UrlLink url={url} />
        <span className="small dim mono11">→ {target_url(domain)}</span>
      </div>
      <div className="chips">
        {domain_chips(domain, proxy, ca).map((chip) => (
          <Chip key={chip.text} tone={chip.tone}>
            {chip.text}
          </Chip>
        ))}
      </div>
      <div className="domain-actions">
        <Button
          variant="quiet"
          size="sm"
          icon
          title={`Copy ${url}`}
          onClick={() => copy_with_toast(url, "URL copied", onCopyFailed)}
        >
          <CopyIcon />
        </Button>
        <Button
          variant="quiet"
          size="sm"
          icon
          title={`Open ${url} in the browser`}
          onClick={() => open_link(url)}
        >
          <ExternalIcon />
        </Button>
        <MoveToProjectButton
          name={domain.host}
          project={domain.project ?? null}
          source={domain.source ?? null}
          onMove={onMove}
        />
        <Button variant="quiet" size="sm" icon title={`Settings for ${domain.host}`} onClick={onSettings}>
          <GearIcon />
        </Button>
        <Button variant="danger" size="sm" icon disabled={busy} title={`Remove ${domain.host}`} onClick={onRemove}>
          {busy ? <Spinner /> : <TrashIcon />}
        </Button>
      </div>
    </Card>
  );
}

function DomainSettingsDialog({
  config,
  onClose,
  onSaved,
}: {
  config: DomainConfig;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [copy, setCopy] = useState<DomainConfig>(config);
  const [targetText, setTargetText] = useState(() => target_url(config));
  const [valid, setValid] = useState(true);
  const action = use_action();
  const refusal = header_rule_refusal(action.error, copy.headers);

  // A target that does not read is this sheet's error, like a refusal.
  const save = () =>
    action.run(async () => {
      const parsed = parse_target(targetText);
      if (!parsed.ok) throw parsed.message;
      await UiCommands.updateDomain({ ...copy, ...parsed.value });
      show_toast("Domain saved");
      onSaved();
    });

  return (
    <Sheet
      open
      title={`Domain · ${config.host}`}
      onClose={onClose}
      footer={<SheetFooter label="Save" busy={action.busy} disabled={!valid} onCancel={onClose} onConfirm={() => void save()} />}
    >
      <div className="row-split">
        <Field label="Domain">
          <TextInput mono spellCheck={false} value={copy.host} onChange={(e) => setCopy({ ...copy, host: e.target.value })} />
        </Field>
        <Field label="Target" hint="Port, host:port or http(s)://host:port">
          <TextInput mono spellCheck={false} value={targetText} onChange={(e) => setTargetText(e.target.value)} />
        </Field>
      </div>
      <ProjectField
        value={copy.project ?? null}
        onChange={(project) => setCopy({ ...copy, project })}
        disabled={config.source ? `Decided by ${config.source}.` : undefined}
      />
      <Toggle
        checked={copy.proxy}
        onChange={(proxy) => setCopy({ ...copy, proxy })}
        label="Serve it over HTTPS"
        hint="Bramblecot answers for the name and forwards to your server, which is what gives it https, the usual ports, and everything below. Off announces the name straight at the target port instead."
      />
      <Toggle
        checked={copy.wildcard}
        onChange={(wildcard) => setCopy({ ...copy, wildcard })}
        label="Answer for subdomains too"
        hint={`Any *.${copy.host} reaches the same target. Subdomains still need to resolve: add them as domains or use the hosts file.`}
      />
      {copy.proxy && (
        <RulesEditor
          value={rules_of(copy)}
          onChange={(rules) => {
            if (refusal !== null) action.setError(null);
            setCopy({ ...copy, ...rules });
          }}
          onValid={setValid}
          originalHostHint={config.host}
          refusal={refusal}
        />
      )}
      {config.source && <DeclaredNotice source={config.source} project={config.project} />}
      {action.error && refusal === null && <SheetError text={action.error} />}
    </Sheet>
  );
}
