import type { DomainConfig, TunnelView } from "./types";

export type PageId = "tunnels" | "domains" | "inspector" | "settings" | "project";
export type IconName = "layers" | "globe" | "home" | "list" | "gear";

export interface NavItem {
  id: PageId;
  label: string;
  unit: string | null;
  icon: IconName;
}

export const NAV_ITEMS: readonly NavItem[] = [
  { id: "tunnels", label: "Public URLs", unit: "running", icon: "globe" },
  { id: "domains", label: "Local domains", unit: "configured", icon: "home" },
  { id: "inspector", label: "Requests", unit: "captured", icon: "list" },
  { id: "settings", label: "Settings", unit: null, icon: "gear" },
];

export function nav_items_for(scope: string | null): NavItem[] {
  if (!scope) return [...NAV_ITEMS];
  return [{ id: "project", label: scope, unit: "endpoints", icon: "layers" }, ...NAV_ITEMS];
}

export type NavCounts = Record<PageId, number>;

export function in_scope(project: string | null | undefined, scope: string | null): boolean {
  return scope === null || project === scope;
}

export function nav_counts(
  tunnels: TunnelView[],
  domains: DomainConfig[],
  exchanges: number,
  scope: string | null,
): NavCounts {
  const t = tunnels.filter((v) => in_scope(v.config.project, scope));
  const d = domains.filter((c) => in_scope(c.project, scope));
  return {
    project: t.length + d.length,
    tunnels: t.filter((v) => v.status.state === "running").length,
    domains: d.length,
    inspector: exchanges,
    settings: 0,
  };
}

export function count_label(n: number): string {
  return n > 99 ? "99+" : String(n);
}

// The public address of a tunnel: the one it reported, else the https name of
// a named tunnel.
export function tunnel_address(view: TunnelView): string | null {
  if (view.status.public_url) return view.status.public_url;
  if (view.config.kind === "named" && view.config.hostname) return `https://${view.config.hostname}`;
  return null;
}

export interface LiveUrl {
  id: string;
  name: string;
  url: string;
}

export function live_urls(tunnels: TunnelView[], scope: string | null): LiveUrl[] {
  const out: LiveUrl[] = [];
  for (const v of tunnels) {
    if (!in_scope(v.config.project, scope) || v.status.state !== "running") continue;
    const url = tunnel_address(v);
    if (url) out.push({ id: v.config.id, name: v.config.name, url });
  }
  return out;
}
