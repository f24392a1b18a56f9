import { quoted } from "./core_text";
import type { AccessOptions, DomainConfig, HeaderRule, OfflinePage, ProjectDefaults, TunnelConfig } from "./types";

// The rules of an address with every member present, as the editor holds them.
export interface Rules {
  preserve_host: boolean;
  headers: HeaderRule[];
  basic_auth: string[];
  inspect: boolean;
  allow_ips: string[];
  deny_ips: string[];
  secret_link: string | null;
  offline: OfflinePage | null;
}

export function default_rules(): Rules {
  return {
    preserve_host: false,
    headers: [],
    basic_auth: [],
    inspect: true,
    allow_ips: [],
    deny_ips: [],
    secret_link: null,
    offline: null,
  };
}

export function rules_of(config: TunnelConfig | DomainConfig | AccessOptions): Rules {
  return {
    preserve_host: config.preserve_host,
    headers: config.headers,
    basic_auth: config.basic_auth,
    inspect: config.inspect,
    allow_ips: config.allow_ips ?? [],
    deny_ips: config.deny_ips ?? [],
    secret_link: config.secret_link ?? null,
    offline: config.offline ?? null,
  };
}

type RulesLike = Pick<Rules, "headers" | "basic_auth" | "allow_ips" | "deny_ips"> & {
  secret_link?: string | null;
  offline?: OfflinePage | null;
};

export function rules_empty(value: Rules | RulesLike | Required<ProjectDefaults>): boolean {
  return (
    value.headers.length === 0 &&
    value.basic_auth.length === 0 &&
    value.allow_ips.length === 0 &&
    value.deny_ips.length === 0 &&
    !value.secret_link &&
    !value.offline
  );
}

export function offline_page_of(value: Rules, change: Partial<OfflinePage>): OfflinePage | null {
  const page: OfflinePage = {
    title: change.title ?? value.offline?.title ?? "",
    message: change.message ?? value.offline?.message ?? "",
  };
  return page.title.trim() === "" && page.message.trim() === "" ? null : page;
}

export function format_header_rules(rules: HeaderRule[]): string {
  return rules
    .map((r) => (r.mode === "remove" ? `-${r.name}` : `${r.mode === "append" ? "+" : ""}${r.name}: ${r.value}`))
    .join("\n");
}

export type ParsedRules = { ok: true; rules: HeaderRule[] } | { ok: false; message: string };

const HEADER_NAME = /^[A-Za-z0-9_-]+$/;

export function parse_header_rules(text: string): ParsedRules {
  const rules: HeaderRule[] = [];
  for (const raw of text.split("\n")) {
    const line = raw.trim();
    if (line === "" || line.startsWith("#")) continue;
    if (line.startsWith("-")) {
      const name = line.slice(1).trim();
      if (!HEADER_NAME.test(name)) return { ok: false, message: `"${name}" is not a valid header name` };
      rules.push({ name, value: "", mode: "remove" });
      continue;
    }
    const append = line.startsWith("+");
    const rest = append ? line.slice(1) : line;
    const colon = rest.indexOf(":");
    if (colon < 0) return { ok: false, message: `"${line}": expected "Name: value"` };
    const name = rest.slice(0, colon).trim();
    if (!HEADER_NAME.test(name)) return { ok: false, message: `"${name}" is not a valid header name` };
    rules.push({ name, value: rest.slice(colon + 1).trim(), mode: append ? "append" : "set" });
  }
  return { ok: true, rules };
}

// The core's refusal of a save when it names one of the rules' headers
// (its messages about a rule say "header `Name`", the name quoted as
// quoted() quotes it): such a message belongs
// under the header rules, where the rule was typed. Null for any other
// error, which the sheet shows at its foot.
export function header_rule_refusal(error: string | null, headers: HeaderRule[]): string | null {
  if (error === null) return null;
  return headers.some((h) => error.includes(`header ${quoted(h.name)}`)) ? error : null;
}

const SECRET_ALPHABET = "0123456789abcdefghijklmnopqrstuvwxyz";

// Twelve characters from a cryptographically secure source, without the bias
// a plain modulo would give.
export function generate_secret(length = 12): string {
  const limit = 256 - (256 % SECRET_ALPHABET.length);
  let out = "";
  const bytes = new Uint8Array(32);
  while (out.length < length) {
    crypto.getRandomValues(bytes);
    for (const b of bytes) {
      if (b < limit && out.length < length) out += SECRET_ALPHABET[b % SECRET_ALPHABET.length];
    }
  }
  return out;
}

// The text lists of the editor: one entry per line, trimmed, empty lines dropped.
export function lines_of(text: string): string[] {
  return text
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l !== "");
}
