// Records as the desktop answers them, for the mock host.
import type {
  AccountState,
  CaInfo,
  CapturedSummary,
  CloudflaredInfo,
  DomainConfig,
  ProjectView,
  ProxyStatus,
  Settings,
  SystemInfo,
  TunnelView,
} from "../src/lib/types";

export const settings = (over: Partial<Settings> = {}): Settings => ({
  http_port: 80,
  https_port: 443,
  proxy_enabled: true,
  cloudflared_path: null,
  ports_redirected: false,
  onboarded: true,
  ...over,
});

export const proxy = (over: Partial<ProxyStatus> = {}): ProxyStatus => ({
  running: true,
  http_port: 80,
  https_port: 443,
  public_http_port: 80,
  public_https_port: 443,
  requested_http_port: 80,
  requested_https_port: 443,
  errors: [],
  ...over,
});

export const system: SystemInfo = {
  data_dir: "/home/dev/.local/share/bramblecot",
  config_path: "/home/dev/.local/share/bramblecot/config.json",
  lan_ip: "192.168.1.20",
  mdns_available: true,
  mdns_resolves_locally: true,
  hosts_path: "/etc/hosts",
  platform: "linux",
};

export const ca: CaInfo = { cert_path: "/x/ca/bramblecot-ca.crt", installed: true, subject: "Bramblecot Local CA" };
export const account: AccountState = {
  api_base: "https://api.example.test",
  signed_in: false,
  email: null,
  urls: null,
  base_domain: null,
  error: null,
};
export const cloudflared: CloudflaredInfo = {
  path: "/usr/local/bin/cloudflared",
  version: "cloudflared version 2024.6.1 (built 2024-06-12-1200 UTC)",
};

let n = 0;
const uuid = () => `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`;

export function tunnel(over: Partial<TunnelView["config"]> = {}, status: Partial<TunnelView["status"]> = {}): TunnelView {
  const id = over.id ?? uuid();
  return {
    config: {
      id,
      name: "web",
      port: 3000,
      kind: "quick",
      autostart: false,
      via_proxy: true,
      preserve_host: false,
      headers: [],
      basic_auth: [],
      inspect: true,
      ...over,
    },
    status: {
      id,
      state: "stopped",
      public_url: null,
      pid: null,
      started_at: null,
      restarts: 0,
      logs: [],
      ...status,
    },
  };
}

export function domain(over: Partial<DomainConfig> = {}): DomainConfig {
  return {
    id: uuid(),
    host: "shop.local",
    port: 3000,
    target_host: "localhost",
    target_tls: false,
    proxy: true,
    wildcard: false,
    preserve_host: false,
    headers: [],
    basic_auth: [],
    inspect: true,
    ...over,
  };
}

export function project(name: string, over: Partial<ProjectView> = {}): ProjectView {
  return { name, source: null, domains: 0, tunnels: 0, defaults: {}, ...over };
}

export function summary(id: number, over: Partial<CapturedSummary> = {}): CapturedSummary {
  return {
    id,
    started_at: new Date(Date.now() - id * 1000).toISOString(),
    duration_ms: 12,
    host: "shop.local",
    method: "GET",
    path: `/item/${id}`,
    client_ip: "127.0.0.1",
    country: null,
    status: 200,
    error: null,
    upgraded: false,
    endpoint: "shop.local",
    public: false,
    project: null,
    ...over,
  };
}

// A running desktop with one of everything, signed out, nothing captured.
export function desktop(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    get_settings: settings(),
    list_tunnels: [],
    list_domains: [],
    list_projects: [],
    list_request_summaries: [],
    proxy_status: proxy(),
    ca_info: ca,
    hosts_in_sync: true,
    system_info: system,
    cloudflared_info: cloudflared,
    app_mode: "app",
    account,
    update_settings: null,
    ...over,
  };
}
