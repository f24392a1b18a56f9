// What a tunnel card shows, derived from the tunnel's view.
import type { TunnelConfig, TunnelView } from "./types";

export const PORT_ERROR = "A port is a number between 1 and 65535.";

// A port as typed: a whole number from 1 to 65535, else null.
export function read_port(text: string): number | null {
  const t = text.trim();
  if (!/^\d+(\.\d+)?$/.test(t)) return null;
  const n = Number(t);
  return Number.isInteger(n) && n >= 1 && n <= 65535 ? n : null;
}

export const is_active = (v: TunnelView): boolean => v.status.state === "running" || v.status.state === "starting";
export const is_persistent = (c: TunnelConfig): boolean => !!c.url_id;

export type Tone = "neutral" | "dim" | "ok" | "warn" | "danger";
export interface ChipSpec {
  text: string;
  tone: Tone;
  pulse?: boolean;
}

export function state_chip(v: TunnelView): ChipSpec {
  const { state, restarts } = v.status;
  if (state === "running") return { text: "live", tone: "ok", pulse: true };
  if (state === "starting")
    return restarts > 0
      ? { text: `reconnecting ${restarts}`, tone: "warn", pulse: true }
      : { text: "starting", tone: "warn", pulse: true };
  if (state === "error") return { text: "error", tone: "danger" };
  return { text: "stopped", tone: "dim" };
}

// The rule chips a tunnel card and a domain row share, in their order.
export function rule_chips(c: Pick<TunnelConfig, "basic_auth" | "secret_link" | "allow_ips" | "deny_ips">): ChipSpec[] {
  const out: ChipSpec[] = [];
  if (c.basic_auth.length > 0) out.push({ text: "auth", tone: "neutral" });
  if (c.secret_link) out.push({ text: "secret link", tone: "neutral" });
  if ((c.allow_ips?.length ?? 0) > 0 || (c.deny_ips?.length ?? 0) > 0) out.push({ text: "IP rules", tone: "neutral" });
  return out;
}

export function tunnel_chips(v: TunnelView): ChipSpec[] {
  const c = v.config;
  const persistent = is_persistent(c);
  const out: ChipSpec[] = [state_chip(v)];
  out.push({ text: persistent ? "persistent" : c.kind, tone: "neutral" });
  if (c.via_proxy && (c.kind === "quick" || persistent)) out.push({ text: "via proxy", tone: "neutral" });
  out.push(...rule_chips(c));
  if (!c.inspect) out.push({ text: "not recorded", tone: "dim" });
  return out;
}

export function remove_body(c: TunnelConfig): string {
  if (c.source)
    return `${c.name} is declared in ${c.source}, so removing it here lasts until the next reload — Bramblecot reads that file at every start. Delete the entry from the file to remove it for good.`;
  if (c.kind === "named" && c.url_id)
    return `The tunnel stops and ${c.hostname ?? ""} goes back to your account, so that address stops working. Your dev server is untouched.`;
  return "The tunnel stops and its settings are deleted. Your dev server is untouched.";
}

// The config with `project` set, or without the member when there is none.
export function with_project(c: TunnelConfig, project: string | null): TunnelConfig {
  const { project: _old, ...rest } = c;
  return project ? { ...rest, project } : rest;
}
