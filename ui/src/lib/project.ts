import { endpoint_urls, target_url } from "./endpoints";
import { tunnel_address } from "./nav";
import type { CapturedSummary, DomainConfig, ProxyStatus, TunnelView } from "./types";

export type ProjectAddress =
  | {
      kind: "public";
      id: string;
      name: string;
      url: string | null;
      target: string;
      source: string | null;
      endpoint: TunnelView;
    }
  | {
      kind: "local";
      id: string;
      name: string;
      url: string | null;
      target: string;
      source: string | null;
      endpoint: DomainConfig;
    };

export function domain_url(d: DomainConfig, proxy: ProxyStatus | null): string {
  if (!d.proxy) return `http://${d.host}:${d.port}`;
  const urls = endpoint_urls(d.host, proxy);
  return urls.https ?? urls.http;
}

export function project_addresses(
  tunnels: TunnelView[],
  domains: DomainConfig[],
  proxy: ProxyStatus | null,
): ProjectAddress[] {
  return [
    ...tunnels.map(
      (v): ProjectAddress => ({
        kind: "public",
        id: v.config.id,
        name: v.config.name,
        url: tunnel_address(v),
        target: `http://localhost:${v.config.port}`,
        source: v.config.source ?? null,
        endpoint: v,
      }),
    ),
    ...domains.map(
      (d): ProjectAddress => ({
        kind: "local",
        id: d.id,
        name: d.host,
        url: domain_url(d, proxy),
        target: target_url(d),
        source: d.source ?? null,
        endpoint: d,
      }),
    ),
  ];
}

export type SummaryTone = "danger" | "dim" | "warn" | "ok";

export function summary_tone(x: Pick<CapturedSummary, "error" | "status">): SummaryTone {
  if (x.error) return "danger";
  if (x.status == null) return "dim";
  if (x.status >= 500) return "danger";
  if (x.status >= 400) return "warn";
  return "ok";
}

export function summary_chip(x: Pick<CapturedSummary, "error" | "status">): string {
  return x.error ? "error" : x.status != null ? String(x.status) : "—";
}

export function recent_for(list: CapturedSummary[], project: string): CapturedSummary[] {
  return list.filter((x) => x.project === project).slice(0, 6);
}
