import { ports_fell_back } from "./endpoints";
import type { AccountState, CaInfo, CloudflaredInfo, ProxyStatus, SystemInfo } from "./types";

export type Tone = "ok" | "warn" | "bad" | "idle";
export interface StatusLine {
  label: string;
  value: string;
  tone: Tone;
  detail: string | null;
  go: "Open Settings" | "Open Local domains";
  page: "settings" | "domains";
}

export function addresses_line(proxy: ProxyStatus | null): StatusLine {
  const line: StatusLine = {
    label: "Addresses",
    value: "not running",
    tone: "bad",
    detail: null,
    go: "Open Settings",
    page: "settings",
  };
  if (!proxy || !proxy.running) return line;
  const p = proxy.public_http_port ?? proxy.http_port ?? "–";
  const q = proxy.public_https_port ?? proxy.https_port ?? "–";
  const fell = ports_fell_back(proxy);
  line.value = `http ${p} · https ${q}`;
  line.tone = proxy.errors.length > 0 || fell ? "warn" : "ok";
  if (proxy.errors.length > 0) line.detail = proxy.errors[0];
  else if (fell)
    line.detail = `${proxy.requested_http_port} and ${proxy.requested_https_port} were unavailable on this machine`;
  return line;
}

export function certificate_line(ca: CaInfo | null): StatusLine {
  return {
    label: "Certificate",
    value: !ca ? "…" : ca.installed ? "trusted" : "not trusted",
    tone: !ca ? "idle" : ca.installed ? "ok" : "warn",
    detail: null,
    go: "Open Local domains",
    page: "domains",
  };
}

// The hosts file counts as in step until hosts_in_sync has said false.
export function names_line(system: SystemInfo | null, hostsInSync: boolean | null): StatusLine {
  const behind = hostsInSync === false;
  let value = "…";
  let tone: Tone = "idle";
  if (system) {
    if (!system.mdns_available) {
      value = "no mDNS";
      tone = "warn";
    } else {
      value = system.mdns_resolves_locally ? "mDNS" : behind ? "hosts file outdated" : "mDNS · hosts file";
      tone = behind ? "warn" : "ok";
    }
  }
  return { label: "Names", value, tone, detail: null, go: "Open Local domains", page: "domains" };
}

export function account_line(account: AccountState | null): StatusLine {
  return {
    label: "Account",
    value: !account ? "…" : account.signed_in ? "signed in" : "not signed in",
    tone: !account ? "idle" : account.error ? "warn" : account.signed_in ? "ok" : "idle",
    detail: account?.error ?? null,
    go: "Open Settings",
    page: "settings",
  };
}

export function cloudflared_version(info: CloudflaredInfo | null): string {
  const v = info?.version;
  if (!v) return "missing";
  return v.replace(/^cloudflared version /, "").split(" ")[0];
}
