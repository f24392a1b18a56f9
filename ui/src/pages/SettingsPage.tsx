import { useCallback, useEffect, useState } from "react";
import { UiCommands, error_text } from "../host/commands";
import { notify_account_changed, show_toast } from "../host/bus";
import { use_reads } from "../host/hooks";
import { lists, use_list } from "../host/lists";
import { check_for_update, download_and_install_update, restart_application } from "../host/shell";
import {
  api_text,
  cloudflared_version_text,
  delete_project_body,
  download_text,
  linked_text,
  mdns_text,
  mode_text,
  reload_text,
  SETTINGS_PORT_ERROR,
  save_title,
  settings_port,
} from "../lib/settings";
import type { AccountState, CloudflaredInfo, DaemonInfo, ProjectView, Settings, SystemInfo } from "../lib/types";
import {
  Button,
  Card,
  Chip,
  CodeText,
  CoreText,
  Field,
  KeyValueRow,
  KeyValueTable,
  MessageNotice,
  Notice,
  PageHead,
  Segmented,
  Spinner,
  TextInput,
  Toggle,
  VisuallyHidden,
} from "../widgets/basic";
import { ConfirmDialog } from "../widgets/Sheet";
import { version as build_version } from "../../package.json";
import { unreported, on_enter, use_action, type ErrorHold } from "./shared";
import "../styles/pages.css";

const SAMPLE_PROJECT = [
  "name: Shop",
  "services:",
  "  web:",
  "    target: 3000",
  "    endpoints:",
  "      - url: shop.local",
  "        wildcard: true",
  "      - provider: cloudflare",
  "        autostart: true",
].join("\n");

const DEFAULT_API_BASE = "https://api.bramblecot.com";

type PortKey = "http_port" | "https_port";

const PORT_FIELDS: { key: PortKey; label: string; hint: string }[] = [
  {
    key: "http_port",
    label: "HTTP port",
    hint: "80 gives clean URLs but needs privileges on macOS and Linux. Falls back to 8080.",
  },
  { key: "https_port", label: "HTTPS port", hint: "443 recommended. Falls back to 8443." },
];

// The settings as read or last saved, and as edited. A port field whose text
// is not a number keeps its text here and holds Save back.
interface SettingsEdit {
  settings: Settings;
  set: (settings: Settings) => void;
  portDrafts: Partial<Record<PortKey, string>>;
  editPort: (key: PortKey, text: string) => void;
  pathText: string;
  editPath: (text: string) => void;
}

export function SettingsPage() {
  // Every action of the page reports into the one notice under its head. A
  // reload reports several messages, each read on its own, so that one
  // message's stray backtick cannot reach into the next.
  const [messages, setMessages] = useState<readonly string[]>([]);
  const setError = useCallback((text: string | null) => setMessages(text === null ? [] : [text]), []);
  const error = messages.length > 0 ? messages.join("\n") : null;
  const errors: ErrorHold = [error, setError];
  const [settings, setSettings] = useState<Settings | null>(null);
  const [saved, setSaved] = useState("");
  const [portDrafts, setPortDrafts] = useState<Partial<Record<PortKey, string>>>({});
  const [pathText, setPathText] = useState("");
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [cloudflared, setCloudflared] = useState<CloudflaredInfo | null>(null);
  const saving = use_action(errors);

  // The page's reads keep what they show when they fail; only the settings
  // themselves report.
  const showSettings = use_reads(
    (s: Settings) => {
      setSettings(s);
      setSaved(JSON.stringify(s));
      setPathText(s.cloudflared_path ?? "");
    },
    (e) => setError(error_text(e)),
  );
  const showSystem = use_reads(setSystem);
  const showCloudflared = use_reads(setCloudflared);
  const readCloudflared = useCallback(() => showCloudflared(UiCommands.cloudflaredInfo()), [showCloudflared]);
  useEffect(() => {
    void showSettings(UiCommands.getSettings());
    void showSystem(UiCommands.systemInfo());
    void readCloudflared();
  }, [showSettings, showSystem, readCloudflared]);

  if (!settings) {
    return (
      <div className="page settings">
        <PageHead title="Settings" />
        {error && <MessageNotice text={error} />}
      </div>
    );
  }

  const portsValid = Object.keys(portDrafts).length === 0;
  const changed = JSON.stringify(settings) !== saved || !portsValid;
  const edit: SettingsEdit = {
    settings,
    set: setSettings,
    portDrafts,
    editPort: (key, text) => {
      const n = settings_port(text);
      if (n === null) {
        setPortDrafts((d) => ({ ...d, [key]: text }));
        return;
      }
      setPortDrafts((d) => Object.fromEntries(Object.entries(d).filter(([k]) => k !== key)));
      setSettings({ ...settings, [key]: n });
    },
    pathText,
    editPath: (text) => {
      setPathText(text);
      setSettings({ ...settings, cloudflared_path: text.trim() || null });
    },
  };

  const save = () =>
    saving.run(async () => {
      await UiCommands.updateSettings(settings);
      setSaved(JSON.stringify(settings));
      show_toast("Settings saved");
      void readCloudflared();
    });

  return (
    <div className="page settings">
      <PageHead
        title="Settings"
        actions={
          <Button
            variant="primary"
            disabled={saving.busy || !changed || !portsValid}
            title={save_title(
              changed,
              PORT_FIELDS.filter((f) => portDrafts[f.key] !== undefined).map((f) => f.label),
            )}
            onClick={() => void save()}
          >
            {saving.busy && <Spinner />} Save changes
          </Button>
        }
      />
      {messages.length > 0 && (
        <Notice tone="bad">
          {messages.map((message, i) => (
            <div className="pre-line" key={i}>
              <CoreText text={message} />
            </div>
          ))}
        </Notice>
      )}
      <AccountCard />
      <ProxyCard edit={edit} />
      <UpdatesCard errors={errors} />
      <StartupCard errors={errors} />
      <CloudflaredCard edit={edit} info={cloudflared} />
      <ProjectsCard />
      <ProjectFilesCard errors={errors} showErrors={setMessages} system={system} />
      <DaemonCard />
      <MachineCard system={system} />
    </div>
  );
}

function ProxyCard({ edit }: { edit: SettingsEdit }) {
  const { settings } = edit;
  return (
    <Card className="settings-card">
      <h2 className="card-title">Local proxy</h2>
      <Toggle
        checked={settings.proxy_enabled}
        onChange={(proxy_enabled) => edit.set({ ...settings, proxy_enabled })}
        label="Route local domains"
        hint="Serves name.local over HTTP and HTTPS and forwards to your dev servers."
      />
      <div className="row-split">
        {PORT_FIELDS.map(({ key, label, hint }) => (
          <Field key={key} label={label} error={edit.portDrafts[key] !== undefined ? SETTINGS_PORT_ERROR : undefined} hint={hint}>
            <TextInput
              mono
              inputMode="numeric"
              value={edit.portDrafts[key] ?? String(settings[key])}
              onChange={(e) => edit.editPort(key, e.target.value)}
            />
          </Field>
        ))}
      </div>
    </Card>
  );
}

function UpdatesCard({ errors }: { errors: ErrorHold }) {
  const updating = use_action(errors);
  const [version, setVersion] = useState(build_version);
  const [update, setUpdate] = useState<string | null>(null);

  // The card names this program's own version; without an answer it names
  // the version the page was built with.
  useEffect(() => {
    void import("../host/facilities/app")
      .then(({ version }) => version())
      .then((v) => {
        if (typeof v === "string" && v !== "") setVersion(v);
      })
      .catch(unreported);
  }, []);

  // The status text returns to none when there is no update or on a failure.
  const checkUpdate = async () => {
    setUpdate("Checking…");
    const done = await updating.run(async () => {
      const found = await check_for_update();
      if (!found) {
        show_toast("Bramblecot is up to date");
        setUpdate(null);
        return;
      }
      setUpdate(download_text(found.version, 0));
      let bytes = 0;
      await download_and_install_update((p) => {
        if (p.event === "Progress") bytes += p.chunk_length;
        if (p.event === "Finished") setUpdate("Installed, restarting…");
        else if (bytes > 0) setUpdate(download_text(found.version, bytes));
      });
      await restart_application();
    });
    if (!done) setUpdate(null);
  };

  return (
    <Card className="settings-card">
      <div className="card-title-row">
        <h2 className="card-title">Updates</h2>
        <Button size="sm" disabled={update !== null} onClick={() => void checkUpdate()}>
          {update !== null && <Spinner />}
          {update ?? "Check for updates"}
        </Button>
      </div>
      <p className="card-text">Version {version}. Updates are signed and installed in place, then the app restarts.</p>
    </Card>
  );
}

function StartupCard({ errors }: { errors: ErrorHold }) {
  const [autostart, setAutostart] = useState<boolean | null>(null);
  const switching = use_action(errors);

  // Not knowing counts as not available. A switch's outcome is the latest
  // answer, so a first read that comes after it is dropped.
  const showAutostart = use_reads(setAutostart, () => setAutostart(null));
  useEffect(() => {
    void showAutostart(UiCommands.getAutostart());
  }, [showAutostart]);

  const switchAutostart = (on: boolean) =>
    switching.run(async () => {
      await UiCommands.setAutostart(on);
      await showAutostart(Promise.resolve(on));
      show_toast(on ? "Bramblecot will start at login" : "Bramblecot will not start at login");
    });

  return (
    <Card className="settings-card">
      <h2 className="card-title">Startup</h2>
      <Toggle
        checked={autostart === true}
        onChange={(on) => void switchAutostart(on)}
        label="Start Bramblecot at login"
        hint={
          autostart === null
            ? "Not available on this platform."
            : "Starts hidden in the tray, so domains and autostart tunnels come up with the machine."
        }
      />
    </Card>
  );
}

function CloudflaredCard({ edit, info }: { edit: SettingsEdit; info: CloudflaredInfo | null }) {
  const version = cloudflared_version_text(info?.version ?? null);
  return (
    <Card className="settings-card">
      <h2 className="card-title">cloudflared</h2>
      <p className="card-text">
        Detected: <CodeText>{info?.path ?? "not found"}</CodeText>
        {version && (
          <>
            {" "}
            <CodeText>{version}</CodeText>
          </>
        )}
      </p>
      <Field
        label="Binary path override"
        hint="Leave it empty to use the cloudflared that comes with Bramblecot, or else the first one on your PATH."
      >
        <TextInput
          mono
          spellCheck={false}
          placeholder="/usr/local/bin/cloudflared"
          value={edit.pathText}
          onChange={(e) => edit.editPath(e.target.value)}
        />
      </Field>
    </Card>
  );
}

function ProjectFilesCard({
  errors,
  showErrors,
  system,
}: {
  errors: ErrorHold;
  showErrors: (messages: readonly string[]) => void;
  system: SystemInfo | null;
}) {
  const [links, setLinks] = useState<string[]>([]);
  const [folder, setFolder] = useState("");
  const linking = use_action(errors);
  const reloading = use_action(errors);

  const showLinks = use_reads(setLinks);
  const readLinks = useCallback(() => showLinks(UiCommands.links()), [showLinks]);
  useEffect(() => {
    void readLinks();
  }, [readLinks]);

  const link = () => {
    const path = folder.trim();
    if (path === "") return;
    void linking.run(async () => {
      const report = await UiCommands.linkDir(path);
      setFolder("");
      void readLinks();
      show_toast(linked_text(report));
    }, "add");
  };

  const unlink = (path: string) =>
    void linking.run(async () => {
      await UiCommands.unlinkDir(path);
      void readLinks();
      show_toast("Unlinked. The file was left alone.");
    }, path);

  const reload = () =>
    void reloading.run(async () => {
      const report = await UiCommands.reloadProjects();
      show_toast(reload_text(report));
      if (report.errors.length > 0) showErrors(report.errors);
    });

  return (
    <Card className="settings-card">
      <div className="card-title-row">
        <h2 className="card-title">Projects as code</h2>
        <Button size="sm" disabled={reloading.busy} onClick={reload}>
          {reloading.busy && <Spinner />} Reload
        </Button>
      </div>
      <p className="card-text">
        A file declares services and their endpoints. It can live here, in{" "}
        <CodeText>{system ? `${system.data_dir}/projects` : "…/projects"}</CodeText>, or in the repository it is about —
        a directory with a <CodeText>bramblecot.yml</CodeText> at its root, linked below. Entries from a file show which
        one declares them and are re-read on reload.
      </p>
      {links.map((path) => (
        <div className="link-row" key={path}>
          <CodeText className="link-path" title={path}>
            {path}
          </CodeText>
          <Button size="sm" variant="danger" disabled={linking.is_busy(path)} onClick={() => unlink(path)}>
            {linking.is_busy(path) && <Spinner />} Unlink
          </Button>
        </div>
      ))}
      <div className="link-add">
        <Field label="Folder" hint="The directory that holds the file, not the file itself.">
          <TextInput
            mono
            spellCheck={false}
            placeholder="~/code/shop"
            value={folder}
            onChange={(e) => setFolder(e.target.value)}
            onKeyDown={on_enter(link, linking.is_busy("add"))}
          />
        </Field>
        <Button variant="primary" disabled={folder.trim() === "" || linking.is_busy("add")} onClick={link}>
          {linking.is_busy("add") && <Spinner />} Link
        </Button>
      </div>
      <pre className="code-block selectable">{SAMPLE_PROJECT}</pre>
    </Card>
  );
}

function DaemonCard() {
  const [daemon, setDaemon] = useState<DaemonInfo | null>(null);
  const [mode, setMode] = useState<string | null>(null);
  const showDaemon = use_reads(setDaemon);
  const showMode = use_reads(setMode);
  useEffect(() => {
    void showDaemon(UiCommands.daemonInfo());
    void showMode(UiCommands.appMode());
  }, [showDaemon, showMode]);
  return (
    <Card className="settings-card">
      <h2 className="card-title">Daemon</h2>
      <KeyValueTable>
        <KeyValueRow k="mode" value={mode_text(mode)} />
        <KeyValueRow k="api" value={api_text(daemon)} />
      </KeyValueTable>
      <p className="card-text small dim">
        The CLI and AI agents talk to this API: <CodeText>bramblecot status</CodeText>,{" "}
        <CodeText>bramblecot traffic --follow</CodeText>, <CodeText>bramblecot mcp</CodeText>.
      </p>
    </Card>
  );
}

function MachineCard({ system }: { system: SystemInfo | null }) {
  return (
    <Card className="settings-card">
      <h2 className="card-title">This machine</h2>
      <KeyValueTable>
        <KeyValueRow k="platform" value={system?.platform} />
        <KeyValueRow k="lan ip" value={system?.lan_ip ?? "–"} />
        <KeyValueRow k="mdns" value={mdns_text(system)} />
        <KeyValueRow k="data dir" value={system?.data_dir} />
        <KeyValueRow k="config" value={system?.config_path} />
        <KeyValueRow k="hosts file" value={system?.hosts_path} />
      </KeyValueTable>
      <p className="card-text small dim">
        The command line shares this configuration: <CodeText>bramblecot status</CodeText>,{" "}
        <CodeText>bramblecot tunnel 3000</CodeText>, <CodeText>bramblecot serve</CodeText>.
      </p>
    </Card>
  );
}

export function ProjectsCard() {
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [renaming, setRenaming] = useState<string | null>(null);
  const [newName, setNewName] = useState("");
  const [deleting, setDeleting] = useState<ProjectView | null>(null);
  const action = use_action();
  const { error } = action;

  // The list follows tunnel and domain changes by itself; a failed read is
  // the card's error.
  const projects = use_list(lists.projects, { onFailure: action.setError });
  useEffect(() => {
    void lists.projects.load();
  }, []);

  const runner = (run: () => Promise<unknown>, toast: string): Promise<boolean> =>
    action.run(async () => {
      await run();
      show_toast(toast);
      void lists.projects.refresh();
    });

  const create = async () => {
    if (await runner(() => UiCommands.createProject(name.trim()), "Project created")) {
      setName("");
      setCreating(false);
    }
  };

  const rename = async (from: string) => {
    if (await runner(() => UiCommands.renameProject(from, newName.trim()), "Project renamed")) setRenaming(null);
  };

  return (
    <Card className="settings-card">
      <div className="card-title-row">
        <h2 className="card-title">Projects</h2>
        <Button size="sm" onClick={() => setCreating((c) => !c)}>
          {creating ? "Cancel" : "New project"}
        </Button>
      </div>
      <p className="card-text">
        A project groups the local domains and public URLs of one thing you are building. Move an endpoint into one from
        its row, or make one while the project is on screen.
      </p>
      {creating && (
        <div className="row">
          <TextInput
            autoFocus
            placeholder="Shop"
            aria-label="Project name"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={on_enter(() => void create(), action.busy)}
          />
          <Button variant="primary" disabled={action.busy} onClick={() => void create()}>
            {action.busy && <Spinner />} Create
          </Button>
        </div>
      )}
      {projects.length === 0 ? (
        <p className="card-text dim">None yet.</p>
      ) : (
        <div className="project-list">
          {projects.map((p) => (
            <div className="project-line" key={p.name}>
              {renaming === p.name ? (
                <TextInput
                  autoFocus
                  aria-label={`New name for ${p.name}`}
                  className="rename-input"
                  value={newName}
                  onChange={(e) => setNewName(e.target.value)}
                  onBlur={() => setRenaming(null)}
                  onKeyDown={(e) => {
                    if (e.key === "Escape") {
                      e.stopPropagation();
                      setRenaming(null);
                    } else on_enter(() => void rename(p.name), action.busy)(e);
                  }}
                />
              ) : (
                <span className="project-name">{p.name}</span>
              )}
              <Chip tone="dim">
                {p.domains + p.tunnels}
                <VisuallyHidden> endpoints</VisuallyHidden>
              </Chip>
              {p.source ? (
                <CodeText className="dim project-source" title={p.source}>
                  {p.source}
                </CodeText>
              ) : (
                <span className="project-actions">
                  <Button
                    size="sm"
                    onClick={() => {
                      setNewName(p.name);
                      setRenaming(p.name);
                    }}
                  >
                    Rename
                  </Button>
                  <Button size="sm" variant="danger" onClick={() => setDeleting(p)}>
                    Delete
                  </Button>
                </span>
              )}
            </div>
          ))}
        </div>
      )}
      {error && <MessageNotice text={error} />}
      <ConfirmDialog
        open={deleting !== null}
        title={`Delete ${deleting?.name ?? ""}?`}
        body={deleting ? delete_project_body(deleting.domains + deleting.tunnels) : ""}
        confirmLabel="Delete project"
        onClose={() => setDeleting(null)}
        onConfirm={() => {
          const p = deleting!;
          setDeleting(null);
          void runner(() => UiCommands.deleteProject(p.name), "Project deleted");
        }}
      />
    </Card>
  );
}

type Way = "signup" | "login";

export function AccountCard() {
  const [account, setAccount] = useState<AccountState | null>(null);
  const [way, setWay] = useState<Way>("signup");
  const [email, setEmail] = useState("");
  const [key, setKey] = useState("");
  const [backend, setBackend] = useState("");
  const [showBackend, setShowBackend] = useState(false);
  const action = use_action();
  const { busy, error, setError } = action;
  const [fieldError, setFieldError] = useState<string | null>(null);

  const showAccount = use_reads(
    (a: AccountState) => {
      setAccount(a);
      setBackend(a.api_base);
    },
    (e) => setError(error_text(e)),
  );
  const read = useCallback(() => showAccount(UiCommands.account()), [showAccount]);
  useEffect(() => {
    void read();
  }, [read]);

  const runner = (run: () => Promise<unknown>, toast?: string) =>
    action.run(async () => {
      await run();
      if (toast) show_toast(toast);
      void read();
      notify_account_changed();
    });

  const submit = () => {
    if (way === "signup") {
      const e = email.trim();
      if (e === "") {
        setFieldError("Enter the e-mail address the account key should be sent to.");
        return;
      }
      setFieldError(null);
      void runner(() => UiCommands.accountSignup(e), "Account ready");
    } else {
      const k = key.trim();
      if (k === "") {
        setFieldError("Paste the account key from the sign-up e-mail.");
        return;
      }
      setFieldError(null);
      void runner(() => UiCommands.accountLogin(k), "Signed in");
    }
  };

  return (
    <Card className="settings-card">
      <h2 className="card-title">Account</h2>
      {!account ? (
        <p className="card-text dim">Loading…</p>
      ) : account.signed_in ? (
        <>
          <KeyValueTable>
            <KeyValueRow k="email" value={account.email ?? "–"} />
            <KeyValueRow
              k="urls"
              value={
                account.error
                  ? "unknown"
                  : `${account.urls ?? 0} used${account.base_domain ? ` under *.${account.base_domain}` : ""}`
              }
            />
            <KeyValueRow k="backend" value={account.api_base} />
          </KeyValueTable>
          {account.error && <MessageNotice tone="warn" text={account.error} />}
          <div className="row">
            <Button size="sm" disabled={busy} onClick={() => void runner(() => UiCommands.accountLogout(), "Signed out")}>
              {busy && <Spinner />} Sign out
            </Button>
            <Button size="sm" disabled={busy} onClick={() => void read()}>
              Refresh
            </Button>
          </div>
        </>
      ) : (
        <>
          <p className="card-text">
            An account gives you stable URLs: each is named after its endpoint, with a short suffix under your account's
            domain, and keeps that name across restarts instead of getting a new random quick-tunnel address at every
            start.
          </p>
          <Segmented
            label="Sign-in method"
            value={way}
            onChange={(w) => {
              setWay(w);
              setFieldError(null);
            }}
            options={[
              { value: "signup", label: "Create an account" },
              { value: "login", label: "I have an account key" },
            ]}
          />
          {way === "signup" ? (
            <Field label="Email" error={fieldError}>
              <TextInput
                type="email"
                autoComplete="email"
                spellCheck={false}
                placeholder="you@example.com"
                value={email}
                onChange={(e) => setEmail(e.target.value)}
                onKeyDown={on_enter(submit, busy)}
              />
            </Field>
          ) : (
            <Field label="Account key" error={fieldError}>
              <TextInput
                mono
                autoComplete="off"
                spellCheck={false}
                placeholder="bc_…"
                value={key}
                onChange={(e) => setKey(e.target.value)}
                onKeyDown={on_enter(submit, busy)}
              />
            </Field>
          )}
          <div className="row">
            <Button size="sm" variant="primary" disabled={busy} onClick={submit}>
              {busy && <Spinner />}
              {way === "signup" ? "Create account" : "Sign in"}
            </Button>
            <Button size="sm" variant="quiet" onClick={() => setShowBackend((s) => !s)}>
              {showBackend ? "Hide" : "Use another backend"}
            </Button>
          </div>
          {showBackend && (
            <Field label="Backend URL" hint="Self-hosted or staging. Empty restores the default.">
              <div className="row">
                <TextInput
                  mono
                  spellCheck={false}
                  placeholder={DEFAULT_API_BASE}
                  value={backend}
                  onChange={(e) => setBackend(e.target.value)}
                />
                <Button
                  size="sm"
                  disabled={busy}
                  onClick={() => void runner(() => UiCommands.accountSetApiBase(backend.trim() || null), "Backend updated")}
                >
                  Set
                </Button>
              </div>
            </Field>
          )}
        </>
      )}
      {error && <MessageNotice text={error} />}
    </Card>
  );
}
