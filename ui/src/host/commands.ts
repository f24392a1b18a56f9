import { bridge, NOT_IN_SHELL } from "./bridge";
import type {
  AccountState,
  CaInfo,
  CapturedRequest,
  CapturedSummary,
  CloudflaredInfo,
  CoreEvent,
  DaemonInfo,
  DomainConfig,
  NewSnapshot,
  PersistentUrl,
  PortsStatus,
  ProjectDefaults,
  ProjectView,
  ProxyStatus,
  ReloadReport,
  Settings,
  SnapshotRef,
  SystemInfo,
  TunnelConfig,
  TunnelKind,
  TunnelView,
} from "../lib/types";

// Sends one command through the program's bridge. A bridge that throws at once
// (or none at all) becomes a rejected promise, so callers handle every failure
// in one place.
export function invoke_command<T>(name: string, args: object = {}): Promise<T> {
  try {
    const b = bridge();
    if (!b) return Promise.reject(NOT_IN_SHELL);
    return b.invoke(name, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

// The text to show for a rejection: the program's error text as it came.
export function error_text(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason !== null && typeof reason === "object" && "message" in reason) {
    return String((reason as { message: unknown }).message);
  }
  return String(reason);
}

// The handler of a failure that the view's own rules leave unreported:
// background reads that keep what they showed, the opener's refusals, the
// frame's own actions. Every use says which of these it is.
export function unreported(): void {}

export function in_desktop_shell(): boolean {
  return bridge() !== null;
}

export function subscribe_core_events(callback: (event: CoreEvent) => void): Promise<() => void> {
  const b = bridge();
  if (!b) return Promise.resolve(() => {});
  try {
    return b.listen("core-event", (payload) => {
      // The payload is the event object; a shell that hands over the JSON
      // text instead is read the same way.
      let event = payload;
      if (typeof event === "string") {
        try {
          event = JSON.parse(event);
        } catch {
          return;
        }
      }
      if (event && typeof event === "object" && "type" in event) callback(event as CoreEvent);
    });
  } catch (e) {
    return Promise.reject(e);
  }
}

const call = invoke_command;

export const UiCommands = {
  listTunnels: () => call<TunnelView[]>("list_tunnels"),
  addTunnel: (name: string, port: number, kind: TunnelKind, autostart: boolean) =>
    call<TunnelConfig>("add_tunnel", { name, port, kind, autostart }),
  updateTunnel: (config: TunnelConfig) => call<null>("update_tunnel", { config }),
  removeTunnel: (id: string) => call<null>("remove_tunnel", { id }),
  startTunnel: (id: string) => call<null>("start_tunnel", { id }),
  stopTunnel: (id: string) => call<null>("stop_tunnel", { id }),
  cloudflaredInfo: () => call<CloudflaredInfo>("cloudflared_info"),
  account: () => call<AccountState>("account"),
  accountSignup: (email: string) => call<AccountState>("account_signup", { email }),
  accountLogin: (accountKey: string) => call<AccountState>("account_login", { accountKey }),
  accountLogout: () => call<null>("account_logout"),
  accountSetApiBase: (base: string | null) => call<null>("account_set_api_base", { base }),
  listPersistentUrls: () => call<PersistentUrl[]>("list_persistent_urls"),
  createPersistentUrl: (name: string, port: number, viaProxy: boolean, autostart: boolean) =>
    call<TunnelConfig>("create_persistent_url", { name, port, viaProxy, autostart }),
  releasePersistentUrl: (id: string) => call<null>("release_persistent_url", { id }),
  createSnapshot: (snapshot: NewSnapshot) => call<SnapshotRef>("create_snapshot", { new: snapshot }),
  listSnapshots: () => call<SnapshotRef[]>("list_snapshots"),
  deleteSnapshot: (id: string) => call<null>("delete_snapshot", { id }),
  listProjects: () => call<ProjectView[]>("list_projects"),
  createProject: (name: string) => call<null>("create_project", { name }),
  renameProject: (from: string, to: string) => call<null>("rename_project", { from, to }),
  deleteProject: (name: string) => call<null>("delete_project", { name }),
  setProjectDefaults: (name: string, defaults: ProjectDefaults) =>
    call<null>("set_project_defaults", { name, defaults }),
  listDomains: () => call<DomainConfig[]>("list_domains"),
  addDomain: (host: string, target: string) => call<DomainConfig>("add_domain", { host, target }),
  updateDomain: (config: DomainConfig) => call<null>("update_domain", { config }),
  getAutostart: () => call<boolean>("get_autostart"),
  setAutostart: (enabled: boolean) => call<null>("set_autostart", { enabled }),
  removeDomain: (id: string) => call<null>("remove_domain", { id }),
  proxyStatus: () => call<ProxyStatus>("proxy_status"),
  restartProxy: () => call<ProxyStatus>("restart_proxy"),
  caInfo: () => call<CaInfo>("ca_info"),
  installCa: () => call<string>("install_ca"),
  syncHosts: () => call<string>("sync_hosts"),
  hostsInSync: () => call<boolean>("hosts_in_sync"),
  getSettings: () => call<Settings>("get_settings"),
  updateSettings: (settings: Settings) => call<null>("update_settings", { settings }),
  systemInfo: () => call<SystemInfo>("system_info"),
  daemonInfo: () => call<DaemonInfo | null>("daemon_info"),
  appMode: () => call<string>("app_mode"),
  reloadProjects: () => call<ReloadReport>("reload_projects"),
  links: () => call<string[]>("links"),
  linkDir: (path: string) => call<ReloadReport>("link_dir", { path }),
  unlinkDir: (path: string) => call<ReloadReport>("unlink_dir", { path }),
  portsStatus: () => call<PortsStatus>("ports_status"),
  enablePorts: () => call<string>("enable_ports"),
  restartApp: () => call<never>("restart_app"),
  listRequestSummaries: () => call<CapturedSummary[]>("list_request_summaries"),
  getRequest: (id: number) => call<CapturedRequest | null>("get_request", { id }),
  clearRequests: () => call<null>("clear_requests"),
  replayRequest: (id: number) => call<number>("replay_request", { id }),
} as const;
