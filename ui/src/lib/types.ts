// The core's records as the page receives them (snake_case members, as the
// desktop writes them).

export type HeaderMode = "set" | "append" | "remove";
export interface HeaderRule {
  name: string;
  value: string;
  mode: HeaderMode;
}
export interface OfflinePage {
  title: string;
  message: string;
}

export interface AccessOptions {
  preserve_host: boolean;
  headers: HeaderRule[];
  basic_auth: string[];
  inspect: boolean;
  allow_ips?: string[];
  deny_ips?: string[];
  secret_link?: string | null;
  offline?: OfflinePage | null;
}

export interface TunnelConfig extends AccessOptions {
  id: string;
  name: string;
  port: number;
  kind: "quick" | "named";
  token?: string;
  hostname?: string;
  autostart: boolean;
  via_proxy: boolean;
  source?: string | null;
  project?: string | null;
  url_id?: string | null;
}

export type TunnelStateName = "stopped" | "starting" | "running" | "error";
export interface TunnelStatus {
  id: string;
  state: TunnelStateName;
  message?: string;
  public_url: string | null;
  pid: number | null;
  started_at: string | null;
  restarts: number;
  logs: string[];
}
export interface TunnelView {
  config: TunnelConfig;
  status: TunnelStatus;
}

export type TunnelKind = { kind: "quick" } | { kind: "named"; token: string; hostname: string };

export interface DomainConfig extends AccessOptions {
  id: string;
  host: string;
  port: number;
  target_host: string;
  target_tls: boolean;
  proxy: boolean;
  wildcard: boolean;
  source?: string | null;
  project?: string | null;
}

export interface ProjectDefaults {
  headers?: HeaderRule[];
  basic_auth?: string[];
  allow_ips?: string[];
  deny_ips?: string[];
  secret_link?: string | null;
  offline?: OfflinePage | null;
}
export interface ProjectView {
  name: string;
  source: string | null;
  domains: number;
  tunnels: number;
  defaults: ProjectDefaults;
}

export interface Settings {
  http_port: number;
  https_port: number;
  proxy_enabled: boolean;
  cloudflared_path: string | null;
  ports_redirected: boolean;
  onboarded: boolean;
}

export interface ProxyStatus {
  running: boolean;
  http_port: number | null;
  https_port: number | null;
  public_http_port: number | null;
  public_https_port: number | null;
  requested_http_port: number | null;
  requested_https_port: number | null;
  errors: string[];
}

export interface CaInfo {
  cert_path: string;
  installed: boolean;
  subject: string;
}

export interface SystemInfo {
  data_dir: string;
  config_path: string;
  lan_ip: string | null;
  mdns_available: boolean;
  mdns_resolves_locally: boolean;
  hosts_path: string;
  platform: string;
}

export interface PortsStatus {
  enabled: boolean;
  method: string;
  redirected: boolean;
  can_enable: boolean;
  restart_required: boolean;
  hint: string;
}

export interface CloudflaredInfo {
  path: string | null;
  version: string | null;
}

export interface AccountState {
  api_base: string;
  signed_in: boolean;
  email: string | null;
  urls: number | null;
  base_domain: string | null;
  error: string | null;
}

export interface DaemonInfo {
  port: number;
  token: string;
  pid: number;
  version: string;
  started_at: string;
  host: string;
}

export interface PersistentUrl {
  id: string;
  name: string;
  hostname: string;
  url: string;
  origin_port: number;
  host_header: string | null;
  created_at: string;
}

export interface ReloadReport {
  files: number;
  domains: number;
  tunnels: number;
  errors: string[];
}

export type HeaderPair = [string, string];

export interface CapturedSummary {
  id: number;
  started_at: string;
  duration_ms: number | null;
  host: string;
  method: string;
  path: string;
  client_ip: string;
  country: string | null;
  status: number | null;
  error: string | null;
  upgraded: boolean;
  endpoint: string;
  public: boolean;
  project: string | null;
}

export interface CapturedRequest {
  id: number;
  started_at: string;
  duration_ms: number | null;
  scheme: string;
  host: string;
  method: string;
  path: string;
  target_host: string;
  target_port: number;
  target_tls: boolean;
  forwarded_host: string | null;
  client_ip: string;
  country: string | null;
  request_headers: HeaderPair[];
  request_content_type: string | null;
  request_body: string | null;
  request_body_size: number;
  request_body_truncated: boolean;
  status: number | null;
  response_headers: HeaderPair[];
  response_content_type: string | null;
  response_encoding: string | null;
  response_body: string | null;
  response_body_base64: string | null;
  response_body_size: number;
  response_body_truncated: boolean;
  error: string | null;
  replayed_from: number | null;
  upgraded: boolean;
  endpoint: string;
  public: boolean;
  project: string | null;
}

export interface SnapshotRef {
  id: string;
  url: string;
  title: string | null;
  requests: number;
  created_at: string;
}

export interface NewSnapshot {
  ids: number[];
  limit: number | null;
  title: string | null;
  redact: boolean;
}

export type CoreEvent =
  | { type: "tunnel_changed"; id: string }
  | { type: "tunnel_log"; id: string; line: string }
  | { type: "domains_changed" }
  | { type: "proxy_changed" }
  | { type: "request_captured"; id: number }
  | { type: "projects_reloaded"; files: number; errors: string[] };

export interface UpdateInfo {
  version: string;
  current_version?: string;
  date?: string | null;
  body?: string | null;
}

export type UpdaterProgress =
  | { event: "Started"; content_length: number | null }
  | { event: "Progress"; chunk_length: number }
  | { event: "Finished" };
