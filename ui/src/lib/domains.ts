// The local domains page's pure pieces: the target text, a row's chips and
// the three status cards.
import { endpoint_urls, url_authority } from "./endpoints";
import { rule_chips, type ChipSpec } from "./tunnels";
import type { CaInfo, DomainConfig, PortsStatus, ProxyStatus, SystemInfo } from "./types";

export interface Target {
  target_host: string;
  port: number;
  target_tls: boolean;
}

export type Parsed<T> = { ok: true; value: T } | { ok: false; message: string };

const PORT_RANGE = "Port must be between 1 and 65535";

// The sheet's reading of a target. It agrees with the core's reading of the
// same text (validate_service_target) up to the loopback names, which this
// writes as 127.0.0.1 and the core as localhost; the differences that remain
// are listed, with the shared cases, in tests/cases/service_targets.json.
export function parse_target(text: string): Parsed<Target> {
  const input = text.trim();
  if (input === "") return { ok: false, message: "Target is required" };
  if (/^\d+$/.test(input)) {
    const port = Number(input);
    if (port < 1 || port > 65535) return { ok: false, message: PORT_RANGE };
    return { ok: true, value: { target_host: "127.0.0.1", port, target_tls: false } };
  }
  let rest = input;
  let tls = false;
  if (rest.startsWith("https://")) {
    rest = rest.slice(8);
    tls = true;
  } else if (rest.startsWith("http://")) {
    rest = rest.slice(7);
  }
  rest = rest.replace(/\/+$/, "");
  let host = rest;
  let digits: string | null = null;
  const colon = rest.lastIndexOf(":");
  if (colon >= 0 && /^\d+$/.test(rest.slice(colon + 1))) {
    digits = rest.slice(colon + 1);
    host = rest.slice(0, colon);
  }
  if (host.startsWith("[")) host = host.slice(1);
  if (host.endsWith("]")) host = host.slice(0, -1);
  if (host === "") return { ok: false, message: `"${input}": missing host` };
  const port = digits !== null ? Number(digits) : tls ? 443 : 80;
  if (port < 1 || port > 65535) return { ok: false, message: PORT_RANGE };
  return { ok: true, value: { target_host: host === "localhost" ? "127.0.0.1" : host, port, target_tls: tls } };
}

export const https_ready = (proxy: ProxyStatus | null, ca: CaInfo | null): boolean =>
  proxy?.https_port != null && ca?.installed === true;

export function domain_chips(d: DomainConfig, proxy: ProxyStatus | null, ca: CaInfo | null): ChipSpec[] {
  const out: ChipSpec[] = [];
  if (d.proxy) {
    if (endpoint_urls(d.host, proxy).https !== null)
      out.push(https_ready(proxy, ca) ? { text: "https", tone: "ok" } : { text: "https untrusted", tone: "warn" });
  } else {
    out.push({ text: "direct", tone: "dim" });
  }
  if (d.wildcard) out.push({ text: "wildcard", tone: "neutral" });
  out.push(...rule_chips(d));
  const n = d.headers.length;
  if (n > 0) out.push({ text: `${n} header rule${n >= 2 ? "s" : ""}`, tone: "neutral" });
  if (!d.inspect) out.push({ text: "not recorded", tone: "dim" });
  return out;
}

export function hosts_behind(system: SystemInfo | null, domains: DomainConfig[], hostsInSync: boolean | null): boolean {
  const needsHosts = (system !== null && !system.mdns_resolves_locally) || domains.some((d) => !d.host.endsWith(".local"));
  return needsHosts && hostsInSync === false;
}

export type PortsButton = "enable" | "restart" | null;

export interface AddressesCard {
  running: boolean;
  // "http 8080" and "https 8443": the card keeps each whole on a line.
  ports: [string, string] | null;
  button: PortsButton;
  note: string;
}

export function addresses_card(proxy: ProxyStatus | null, ports: PortsStatus | null): AddressesCard {
  const running = proxy?.running === true;
  const h = proxy?.public_http_port ?? proxy?.http_port ?? "–";
  const s = proxy?.public_https_port ?? proxy?.https_port ?? "–";
  let button: PortsButton = null;
  if (ports && !ports.enabled && ports.can_enable) button = "enable";
  else if (ports && ports.enabled && ports.restart_required) button = "restart";
  let note: string;
  if (!running) note = "Your local domains do not answer. Turn the proxy on in Settings.";
  else if ((proxy?.public_http_port ?? proxy?.http_port) === 80)
    note = "Your names answer on the usual ports, so their addresses carry no port number.";
  else if (ports?.can_enable && !ports.enabled)
    note = "Ports 80 and 443 need permission on this machine, so your addresses carry a port number until you grant it.";
  else note = "Your addresses carry this port number.";
  return { running, ports: running ? [`http ${h}`, `https ${s}`] : null, button, note };
}

export function names_card(system: SystemInfo | null, behind: boolean): { value: string; note: string } {
  if (!system) return { value: "…", note: "" };
  if (!system.mdns_available)
    return {
      value: "This machine only",
      note: "This network cannot announce names, so only this computer finds them, through its hosts file.",
    };
  if (behind)
    return {
      value: "This machine is behind",
      note: "Phones and laptops on your Wi-Fi find these names on their own; this computer needs them written in its hosts file.",
    };
  return {
    value: "Every device here",
    note: system.mdns_resolves_locally
      ? "Announced on your Wi-Fi, so phones and laptops find them on their own."
      : "Announced on your Wi-Fi, and written in this computer's hosts file.",
  };
}

export function lan_address(lan_ip: string, proxy: ProxyStatus | null): string {
  return `http://${url_authority("http", lan_ip, proxy?.http_port ?? null)}`;
}
