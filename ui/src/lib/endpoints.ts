import type { DomainConfig, ProxyStatus } from "./types";

export interface EndpointUrls {
  http: string;
  https: string | null;
}

// A host as a URL writes it: an IPv6 address in brackets.
export function url_host(host: string): string {
  return host.includes(":") && !host.startsWith("[") ? `[${host}]` : host;
}

const DEFAULT_PORTS: Readonly<Record<string, number>> = { http: 80, https: 443 };

// "host" or "host:port": the port is left out when there is none or it is
// the scheme's own, as a browser writes the address.
export function url_authority(scheme: string, host: string, port: number | null): string {
  return port && port !== DEFAULT_PORTS[scheme] ? `${url_host(host)}:${port}` : url_host(host);
}

// The http and https addresses of a local domain behind the proxy.
export function endpoint_urls(host: string, status: ProxyStatus | null | undefined): EndpointUrls {
  const httpPort = status ? (status.public_http_port ?? status.http_port ?? null) : null;
  const httpsPort = status ? (status.public_https_port ?? status.https_port ?? null) : null;
  const http = `http://${url_authority("http", host, httpPort)}`;
  const https = httpsPort == null ? null : `https://${url_authority("https", host, httpsPort)}`;
  return { http, https };
}

// Always with the port: it names what the route forwards to.
export function target_url(domain: Pick<DomainConfig, "target_tls" | "target_host" | "port">): string {
  return `${domain.target_tls ? "https" : "http"}://${url_host(domain.target_host)}:${domain.port}`;
}

export function ports_fell_back(status: ProxyStatus | null | undefined): boolean {
  if (!status || !status.running) return false;
  return (
    (status.requested_http_port != null && status.requested_http_port !== status.http_port) ||
    (status.requested_https_port != null && status.requested_https_port !== status.https_port)
  );
}

export interface Grouped {
  project?: string | null;
  source?: string | null;
}
export interface EndpointGroup<T> {
  key: string;
  project: string | null;
  source: string | null;
  items: T[];
}

export function group_by_project<T extends Grouped>(items: T[]): EndpointGroup<T>[] {
  if (items.length === 0) return [];
  if (!items.some((i) => i.project)) return [{ key: "all", project: null, source: null, items: [...items] }];
  const groups = new Map<string, EndpointGroup<T>>();
  for (const item of items) {
    const key = item.project ? item.project : " own";
    let g = groups.get(key);
    if (!g) {
      g = { key, project: item.project || null, source: item.source ?? null, items: [] };
      groups.set(key, g);
    }
    g.items.push(item);
  }
  return [...groups.values()].sort((a, b) => {
    if (a.project === null) return b.project === null ? 0 : 1;
    if (b.project === null) return -1;
    return a.project.localeCompare(b.project);
  });
}

export function short_source(path: string): string {
  return path
    .split(/[\\/]/)
    .filter((p) => p !== "")
    .slice(-2)
    .join("/");
}
