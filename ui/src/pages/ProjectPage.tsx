import { useCallback, useEffect, useMemo, useState } from "react";
import { UiCommands } from "../host/commands";
import { show_toast } from "../host/bus";
import { use_core_event, use_reads } from "../host/hooks";
import { lists, use_list } from "../host/lists";
import { copy_with_toast, open_link } from "../host/shell";
import { short_source } from "../lib/endpoints";
import type { PageId } from "../lib/nav";
import { project_addresses, recent_for, summary_chip, summary_tone, type ProjectAddress } from "../lib/project";
import { default_rules, header_rule_refusal, rules_empty, type Rules } from "../lib/rules";
import { with_project } from "../lib/tunnels";
import type { ProjectView, ProxyStatus } from "../lib/types";
import {
  Button,
  Card,
  Chip,
  CodeText,
  EmptyState,
  Eyebrow,
  MessageNotice,
  Notice,
  PageHead,
  Spinner,
  UrlLink,
} from "../widgets/basic";
import { CopyIcon, ExternalIcon, GearIcon, PlayIcon, StopIcon } from "../widgets/icons";
import { Sheet } from "../widgets/Sheet";
import { MoveToProjectButton } from "./MoveToProjectButton";
import { RulesEditor } from "./RulesEditor";
import { SheetError, use_action } from "./shared";

const plural = (n: number) => (n > 1 ? "s" : "");

type Act = (key: string, action: () => Promise<unknown>, toast?: string) => Promise<void>;

export function ProjectPage({
  project,
  onNavigate,
  onOpenTunnel,
  onOpenDomain,
}: {
  project: string;
  onNavigate: (page: PageId) => void;
  onOpenTunnel: (id: string) => void;
  onOpenDomain: (id: string) => void;
}) {
  const [proxy, setProxy] = useState<ProxyStatus | null>(null);
  const action = use_action();
  const { is_busy, error, setError } = action;
  const [rulesOpen, setRulesOpen] = useState(false);

  // Only a failed read of the tunnel list shows as the page error; the
  // other reads keep what was shown.
  const allTunnels = use_list(lists.tunnels, { onFailure: setError });
  const allDomains = use_list(lists.domains);
  const projects = use_list(lists.projects);
  const summaries = use_list(lists.summaries, { delay: 300 });
  const tunnels = useMemo(() => allTunnels.filter((v) => v.config.project === project), [allTunnels, project]);
  const domains = useMemo(() => allDomains.filter((d) => d.project === project), [allDomains, project]);
  const view = projects.find((p) => p.name === project) ?? null;
  const recent = useMemo(() => recent_for(summaries, project), [summaries, project]);

  const showProxy = use_reads(setProxy);
  const readProxy = useCallback(() => void showProxy(UiCommands.proxyStatus()), [showProxy]);
  const load = useCallback(() => {
    void lists.tunnels.refresh();
    void lists.domains.refresh();
    void lists.projects.refresh();
    readProxy();
  }, [readProxy]);

  useEffect(() => {
    void lists.tunnels.load();
    void lists.domains.load();
    void lists.projects.load();
    void lists.summaries.load();
    readProxy();
  }, [project, readProxy]);

  // The lists follow their own events; the proxy's addresses are this page's.
  use_core_event((e) => {
    if (e.type === "tunnel_changed" || e.type === "domains_changed" || e.type === "proxy_changed") readProxy();
  });

  const act: Act = async (key, run, toast) => {
    await action.run(async () => {
      await run();
      if (toast) show_toast(toast);
      load();
    }, key);
  };

  const toStart = tunnels.filter((v) => v.status.state === "stopped" || v.status.state === "error");
  const toStop = tunnels.filter((v) => v.status.state === "running" || v.status.state === "starting");
  const addresses = project_addresses(tunnels, domains, proxy);

  const move = async (item: ProjectAddress, choice: string | null) => {
    if (item.kind === "public") {
      await UiCommands.updateTunnel(with_project(item.endpoint.config, choice));
    } else {
      await UiCommands.updateDomain({ ...item.endpoint, project: choice });
    }
    load();
    show_toast(choice ? `Moved to ${choice}` : "Removed from this project");
  };

  return (
    <div className="project-page">
      <PageHead
        title={project}
        lede="Its addresses, whichever way they are served, what is live, and what they have answered."
        actions={
          <>
            <Button title={`Rules every address in ${project} takes`} onClick={() => setRulesOpen(true)}>
              Rules
            </Button>
            {toStart.length > 0 && (
              <Button
                variant="primary"
                disabled={is_busy("start-all")}
                title={`Start the ${toStart.length} public URL${plural(toStart.length)} of this project. Local domains are served by the proxy and need nothing.`}
                onClick={() =>
                  void act("start-all", () => Promise.all(toStart.map((v) => UiCommands.startTunnel(v.config.id))))
                }
              >
                {is_busy("start-all") ? <Spinner /> : <PlayIcon />} Start all
              </Button>
            )}
            {toStop.length > 0 && (
              <Button
                disabled={is_busy("stop-all")}
                title={`Stop the ${toStop.length} public URL${plural(toStop.length)} of this project. Its local domains keep answering.`}
                onClick={() =>
                  void act(
                    "stop-all",
                    () => Promise.all(toStop.map((v) => UiCommands.stopTunnel(v.config.id))),
                    `Stopped ${toStop.length} public URL${plural(toStop.length)}`,
                  )
                }
              >
                {is_busy("stop-all") ? <Spinner /> : <StopIcon />} Stop all
              </Button>
            )}
          </>
        }
      />
      {view?.source && (
        <p className="small dim" title={view.source}>
          Declared in <CodeText>{short_source(view.source)}</CodeText>, so its endpoints are re-created from that file
          at every start and changes made here hold until the next reload.
        </p>
      )}
      {error && <MessageNotice text={error} />}
      {view && (
        <ProjectRulesDialog
          project={project}
          source={view.source}
          defaults={view.defaults}
          open={rulesOpen}
          onClose={() => setRulesOpen(false)}
          onSaved={load}
        />
      )}
      {addresses.length === 0 ? (
        <EmptyState
          title="Nothing in this project yet"
          hint="An address made while this project is on screen is filed here, without opening its settings afterwards."
          action={
            <div className="row">
              <Button variant="primary" onClick={() => onNavigate("tunnels")}>
                Add a public URL
              </Button>
              <Button onClick={() => onNavigate("domains")}>Add a local domain</Button>
            </div>
          }
        />
      ) : (
        <section className="stack" aria-label="Addresses">
          <Eyebrow>Addresses</Eyebrow>
          {addresses.map((item) => (
            <ProjectAddressRow
              key={`${item.kind}:${item.id}`}
              item={item}
              project={project}
              busy={is_busy(item.id)}
              onAct={act}
              onOpen={() => (item.kind === "public" ? onOpenTunnel(item.id) : onOpenDomain(item.id))}
              onMove={(choice) => move(item, choice)}
              onCopyFailed={setError}
            />
          ))}
        </section>
      )}
      <section className="stack recent" aria-label="Recent traffic">
        <div className="row row-between">
          <Eyebrow>Recent traffic</Eyebrow>
          {recent.length > 0 && (
            <Button variant="quiet" size="sm" onClick={() => onNavigate("inspector")}>
              Open the inspector
            </Button>
          )}
        </div>
        {recent.length === 0 ? (
          <p className="small dim">
            Nothing captured yet. Open one of the addresses above and the exchange shows up here.
          </p>
        ) : (
          <Card className="card-compact recent-card">
            {recent.map((x) => (
              <div className="recent-row" key={x.id}>
                <span className="recent-method">{x.method}</span>
                <span className="recent-path">{x.path}</span>
                <span className="recent-endpoint">{x.endpoint}</span>
                <Chip tone={summary_tone(x)}>{summary_chip(x)}</Chip>
                <span className="recent-duration">{x.duration_ms != null ? `${x.duration_ms} ms` : ""}</span>
              </div>
            ))}
          </Card>
        )}
      </section>
    </div>
  );
}

export function ProjectRulesDialog({
  project,
  source,
  defaults,
  open,
  onClose,
  onSaved,
}: {
  project: string;
  source: string | null;
  defaults: ProjectView["defaults"];
  open: boolean;
  onClose: () => void;
  onSaved: () => void;
}) {
  const [value, setValue] = useState<Rules>(default_rules);
  const [valid, setValid] = useState(true);
  const saving = use_action();
  const { error, setError } = saving;
  const refusal = header_rule_refusal(error, value.headers);
  const [generation, setGeneration] = useState(0);

  // Built afresh at every opening, and again when the stored defaults really
  // change while open (a reload of the project file): the editor is made anew
  // then, so it always shows what Save would store.
  const building = open ? JSON.stringify(defaults) : null;
  const [built, setBuilt] = useState<string | null>(null);
  if (building !== built) {
    setBuilt(building);
    if (building !== null) {
      setValue({
      ...default_rules(),
      headers: defaults.headers ?? [],
      basic_auth: defaults.basic_auth ?? [],
      allow_ips: defaults.allow_ips ?? [],
      deny_ips: defaults.deny_ips ?? [],
      secret_link: defaults.secret_link ?? null,
      offline: defaults.offline ?? null,
      });
      setError(null);
      setValid(true);
      setGeneration((g) => g + 1);
    }
  }

  const save = () =>
    saving.run(async () => {
      const d = {
        headers: value.headers,
        basic_auth: value.basic_auth,
        allow_ips: value.allow_ips,
        deny_ips: value.deny_ips,
        secret_link: value.secret_link,
        offline: value.offline,
      };
      await UiCommands.setProjectDefaults(project, d);
      onSaved();
      onClose();
      show_toast(rules_empty(d) ? "Rules cleared" : "Rules saved");
    });

  return (
    <Sheet
      open={open}
      title={`Rules for ${project}`}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" disabled={saving.busy || !valid || source !== null} onClick={() => void save()}>
            {saving.busy && <Spinner />} Save
          </Button>
        </>
      }
    >
      <p className="sheet-text">
        Every address in this project takes these unless it sets its own. Nothing is written into the addresses
        themselves — changing a rule here changes what they serve, and one that set its own keeps it. Header rules are
        the exception: the project's run first and the address adds to them.
      </p>
      {source !== null ? (
        <Notice tone="info">
          Declared in <CodeText>{short_source(source)}</CodeText>, so its rules are set there — a{" "}
          <CodeText>defaults:</CodeText> block at the top of the file — and re-read at every start.
        </Notice>
      ) : (
        open && (
          <RulesEditor
            key={generation}
            value={value}
            onChange={(rules) => {
              if (refusal !== null) setError(null);
              setValue(rules);
            }}
            onValid={setValid}
            originalHostHint="the address a visitor typed"
            switches={false}
            open
            refusal={refusal}
          />
        )
      )}
      {error && refusal === null && <SheetError text={error} />}
    </Sheet>
  );
}

const STATE_CHIP: Record<string, { text: string; tone: "ok" | "warn" | "danger" | "dim"; pulse: boolean }> = {
  running: { text: "live", tone: "ok", pulse: true },
  starting: { text: "starting", tone: "warn", pulse: true },
  error: { text: "error", tone: "danger", pulse: false },
  stopped: { text: "stopped", tone: "dim", pulse: false },
};

export function ProjectAddressRow({
  item,
  project,
  busy,
  onAct,
  onOpen,
  onMove,
  onCopyFailed,
}: {
  item: ProjectAddress;
  project: string;
  busy: boolean;
  onAct: Act;
  onOpen: () => void;
  onMove: (project: string | null) => Promise<unknown>;
  onCopyFailed: (text: string) => void;
}) {
  const state = item.kind === "public" ? item.endpoint.status.state : null;
  const active = state === "running" || state === "starting";
  const chip = state ? (STATE_CHIP[state] ?? STATE_CHIP.stopped) : null;
  return (
    <Card className="card-compact address-row">
      <div className="address-main">
        {item.url ? (
          <UrlLink url={item.url} />
        ) : (
          <span className="mono13 dim">{item.name} — no address until it starts</span>
        )}
        <span className="mono11 dim">→ {item.target}</span>
      </div>
      <div className="address-chips">
        {item.kind === "public" ? <Chip tone="accent">public</Chip> : <Chip>local</Chip>}
        {chip && (
          <Chip tone={chip.tone} pulse={chip.pulse}>
            {chip.text}
          </Chip>
        )}
      </div>
      <div className="address-actions">
        {item.url && (
          <>
            <Button
              variant="quiet"
              size="sm"
              icon
              title={`Copy ${item.url}`}
              onClick={() => copy_with_toast(item.url!, "URL copied", onCopyFailed)}
            >
              <CopyIcon />
            </Button>
            <Button
              variant="quiet"
              size="sm"
              icon
              title={`Open ${item.url} in the browser`}
              onClick={() => open_link(item.url!)}
            >
              <ExternalIcon />
            </Button>
          </>
        )}
        {item.kind === "public" && (
          <Button
            variant="quiet"
            size="sm"
            icon
            disabled={busy}
            title={active ? `Stop ${item.name}` : `Start ${item.name}`}
            onClick={() =>
              void onAct(item.id, () => (active ? UiCommands.stopTunnel(item.id) : UiCommands.startTunnel(item.id)))
            }
          >
            {busy ? <Spinner /> : active ? <StopIcon /> : <PlayIcon />}
          </Button>
        )}
        <MoveToProjectButton name={item.name} project={project} source={item.source} onMove={onMove} />
        <Button variant="quiet" size="sm" icon title={`Settings for ${item.name}`} onClick={onOpen}>
          <GearIcon />
        </Button>
      </div>
    </Card>
  );
}
