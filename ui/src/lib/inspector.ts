// The request inspector's pure pieces: labels, filters, time groups.
import type { CapturedRequest, CapturedSummary } from "./types";

export function format_size(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

export function body_title(size: number, truncated: boolean, encoding: string | null): string {
  let t = "Body";
  if (size !== 0) t += ` · ${format_size(size)}`;
  if (encoding) t += ` · ${encoding} decoded`;
  if (truncated) t += " · truncated";
  return t;
}

// Halves round up, as Math.round does for positive numbers.
export function relative_time(time: string, now: number = Date.now()): string {
  const seconds = Math.max(0, (now - Date.parse(time)) / 1000);
  if (!(seconds >= 45)) return "just now";
  if (seconds < 5400) return `${Math.round(seconds / 60)} min ago`;
  if (seconds < 172800) return `${Math.round(seconds / 3600)} h ago`;
  return `${Math.round(seconds / 86400)} d ago`;
}

const TIME: Intl.DateTimeFormatOptions = { hour: "numeric", minute: "2-digit" };
const DATE: Intl.DateTimeFormatOptions = { day: "numeric", month: "short" };

function same_day(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function time_group_label(time: string, now: Date = new Date()): string {
  const d = new Date(time);
  const clock = d.toLocaleTimeString(undefined, TIME);
  return same_day(d, now) ? clock : `${d.toLocaleDateString(undefined, DATE)} · ${clock}`;
}

export function captured_line(x: Pick<CapturedRequest, "started_at" | "id">, now: number = Date.now()): string {
  const d = new Date(x.started_at);
  return `${d.toLocaleTimeString()} · ${relative_time(x.started_at, now)} · ${d.toLocaleDateString(undefined, DATE)} · #${x.id}`;
}

export type StatusFilter = "all" | "2xx" | "3xx" | "4xx" | "5xx" | "error";

export interface Filters {
  text: string;
  domain: string;
  method: string;
  status: StatusFilter;
}

export const NO_FILTERS: Filters = { text: "", domain: "all", method: "all", status: "all" };

export function any_filter(f: Filters): boolean {
  return f.text.trim() !== "" || f.domain !== "all" || f.method !== "all" || f.status !== "all";
}

type Filterable = Pick<CapturedSummary, "host" | "method" | "status" | "error" | "path" | "client_ip">;

// The lower-cased needle is computed once per list, not once per row.
export function passes(x: Filterable, f: Filters, needle: string = f.text.trim().toLowerCase()): boolean {
  if (f.domain !== "all" && x.host !== f.domain) return false;
  if (f.method !== "all" && x.method !== f.method) return false;
  if (f.status === "error") {
    if (!x.error) return false;
  } else if (f.status !== "all") {
    if (x.status == null || Math.floor(x.status / 100) !== Number(f.status[0])) return false;
  }
  if (needle !== "") {
    return x.host.includes(needle) || x.path.toLowerCase().includes(needle) || x.client_ip.includes(needle);
  }
  return true;
}

export function filter_summaries<T extends Filterable>(list: T[], f: Filters): T[] {
  const needle = f.text.trim().toLowerCase();
  return list.filter((x) => passes(x, f, needle));
}

const by_code = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// Each host is listed once, under the kind of its newest exchange.
export function host_choices(list: Pick<CapturedSummary, "host" | "public">[]): { public: string[]; local: string[] } {
  const seen = new Map<string, boolean>();
  for (const x of list) if (!seen.has(x.host)) seen.set(x.host, x.public);
  const pub: string[] = [];
  const local: string[] = [];
  for (const [host, isPublic] of seen) (isPublic ? pub : local).push(host);
  return { public: pub.sort(by_code), local: local.sort(by_code) };
}

export function method_choices(list: Pick<CapturedSummary, "method">[]): string[] {
  return [...new Set(list.map((x) => x.method))].sort(by_code);
}

export interface TimeGroup<T> {
  label: string;
  rows: T[];
}

// A row joins the group above while it started less than two minutes before
// the group's last (later) row.
export const GROUP_GAP_MS = 120000;

export function time_groups<T extends Pick<CapturedSummary, "started_at">>(
  list: T[],
  label: (time: string) => string = (t) => time_group_label(t),
): TimeGroup<T>[] {
  const groups: TimeGroup<T>[] = [];
  let lastStart = 0;
  for (const row of list) {
    const start = Date.parse(row.started_at);
    const group = groups[groups.length - 1];
    if (group && lastStart - start < GROUP_GAP_MS) group.rows.push(row);
    else groups.push({ label: label(row.started_at), rows: [row] });
    lastStart = start;
  }
  return groups;
}

export type ChipTone = "ok" | "neutral" | "warn" | "danger";

export function status_chip(x: Pick<CapturedSummary, "status" | "error">): { text: string; tone: ChipTone; pulse: boolean } {
  if (x.error) return { text: "error", tone: "danger", pulse: false };
  if (x.status == null) return { text: "pending", tone: "warn", pulse: true };
  const tone: ChipTone = x.status < 300 ? "ok" : x.status < 400 ? "neutral" : x.status < 500 ? "warn" : "danger";
  return { text: String(x.status), tone, pulse: false };
}

// A JSON body is shown spread out; anything else as it came.
export function body_text(body: string): string {
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    return body;
  }
}

// Where a move by `step` (or to an end) lands in the filtered list.
export function move_target(ids: number[], selected: number | null, step: number | "first" | "last"): number | null {
  if (ids.length === 0) return null;
  if (step === "first") return ids[0];
  if (step === "last") return ids[ids.length - 1];
  const at = selected === null ? -1 : ids.indexOf(selected);
  const start = at < 0 ? 0 : at;
  return ids[Math.min(ids.length - 1, Math.max(0, start + step))];
}

// Pictures from captured bodies are only ever shown from a data: URL; a
// content type that is not a plain image type becomes image/png, so captured
// text cannot reshape the URL.
export function image_data_url(x: Pick<CapturedRequest, "response_content_type" | "response_body_base64">): string {
  const type = (x.response_content_type ?? "").split(";")[0].trim().toLowerCase();
  const safe = /^image\/[a-z0-9.+-]+$/.test(type) ? type : "image/png";
  return `data:${safe};base64,${x.response_body_base64 ?? ""}`;
}

// The Clear confirmation. Clearing always deletes every recorded exchange, so
// from a project's view the text says so and counts them all.
export function clear_body(listed: number, total: number, scope: string | null): string {
  const tail = "cannot be brought back. Links you already shared stay online.";
  if (scope === null || total === listed) {
    return listed === 1
      ? `The 1 recorded exchange is deleted from this machine and ${tail}`
      : `The ${listed} recorded exchanges are deleted from this machine and ${tail}`;
  }
  const all = total === 1 ? "The 1 recorded exchange is" : `All ${total} recorded exchanges are`;
  return `${all} deleted from this machine, not only the ${listed} of ${scope}, and ${tail}`;
}

export type ShareChoice = "selected" | "last" | "visible";

export function snapshot_request(
  choice: ShareChoice,
  selected: number | null,
  visible: number[],
  title: string,
  redact: boolean,
): { ids: number[]; limit: number | null; title: string | null; redact: boolean } {
  const ids = choice === "selected" && selected !== null ? [selected] : choice === "visible" ? [...visible] : [];
  return { ids, limit: choice === "last" ? 10 : null, title: title.trim() || null, redact };
}

export function offline_body(s: { title: string | null; url: string; requests: number }): string {
  const name = s.title || s.url || "The page";
  const on = s.requests === 1 ? "the 1 exchange on it is" : `the ${s.requests} exchanges on it are`;
  return `${name} stops answering for everyone holding the link, and ${on} deleted from your account. What is captured here stays.`;
}
