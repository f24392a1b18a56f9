// Copy formats of one recorded exchange. Pure functions: bodies and header
// values go in as they are; only header values are ever redacted.
import { target_url, url_authority, url_host } from "./endpoints";
import { is_secret_header, REDACTED } from "./secret_headers";
import type { CapturedRequest, HeaderPair } from "./types";

export type ExportFormat = "curl" | "http" | "har" | "json" | "markdown";

export const EXPORT_FORMATS: readonly { id: ExportFormat; label: string }[] = [
  { id: "curl", label: "cURL" },
  { id: "http", label: "Raw HTTP" },
  { id: "har", label: "HAR" },
  { id: "json", label: "JSON" },
  { id: "markdown", label: "Markdown" },
];

export function redact_exchange_headers(list: HeaderPair[], redact: boolean): HeaderPair[] {
  return list.map(([name, value]) => [name, redact && is_secret_header(name) ? REDACTED : value]);
}

type Addressed = Pick<CapturedRequest, "scheme" | "host" | "request_headers" | "public">;

// The port the client addressed. The record's `host` is the name alone, so
// the port comes from the request's Host header, and only when that header
// names the same host: an exchange of a public URL carries the Host of the
// tunnel client, and its address is the public one, on the scheme's port.
function addressed_port(x: Addressed): number | null {
  if (x.public) return null;
  const field = x.request_headers.find(([name]) => name.toLowerCase() === "host");
  if (!field) return null;
  const text = field[1].trim();
  // "[v6]:port" or "name:port", as the proxy reads it to find the route.
  const end = text.startsWith("[") ? text.indexOf("]") + 1 : text.indexOf(":");
  if (end <= 0) return null;
  const name = text.slice(0, end).replace(/\.+$/, "").toLowerCase();
  const port = text.slice(end);
  if (name !== url_host(x.host).toLowerCase() || !/^:\d{1,5}$/.test(port)) return null;
  const n = Number(port.slice(1));
  return n >= 1 && n <= 65535 ? n : null;
}

// The host and, when it is not the scheme's default, the port the client
// addressed: what a copy must name to reach the proxy again.
function exchange_authority(x: Addressed): string {
  return url_authority(x.scheme, x.host, addressed_port(x));
}

export function exchange_url(x: Addressed & Pick<CapturedRequest, "path">): string {
  return `${x.scheme}://${exchange_authority(x)}${x.path}`;
}

// What the route forwarded to, as a URL with its port.
export function exchange_target(x: Pick<CapturedRequest, "target_tls" | "target_host" | "target_port">): string {
  return target_url({ target_tls: x.target_tls, target_host: x.target_host, port: x.target_port });
}

// The target's address for HAR's `serverIPAddress`, which holds an address:
// a route that names its target (as "localhost") gives none.
export function server_ip_address(targetHost: string): string | null {
  const bare = targetHost.replace(/^\[(.*)\]$/, "$1");
  if (/^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/.test(bare)) return bare;
  if (!bare.includes(":")) return null;
  try {
    // The URL parser checks an IPv6 address and writes it in its short form.
    return new URL(`http://[${bare}]/`).hostname.slice(1, -1);
  } catch {
    return null;
  }
}

export function shell_quote(text: string): string {
  return `'${text.replace(/'/g, "'\\''")}'`;
}

// A method written bare on a command line must not be able to mean anything
// to the shell.
const PLAIN_METHOD = /^[A-Za-z0-9_-]+$/;

export function export_curl(x: CapturedRequest, redact = false): string {
  const method = PLAIN_METHOD.test(x.method) ? x.method : shell_quote(x.method);
  const parts = [`curl -X ${method} ${shell_quote(exchange_url(x))}`];
  for (const [name, value] of redact_exchange_headers(x.request_headers, redact)) {
    const lower = name.toLowerCase();
    if (lower === "host" || lower === "content-length" || lower === "connection") continue;
    parts.push(`-H ${shell_quote(`${name}: ${value}`)}`);
  }
  if (x.request_body && !x.request_body.startsWith("<")) parts.push(`--data-raw ${shell_quote(x.request_body)}`);
  return parts.join(" \\\n  ");
}

export function export_raw_http(x: CapturedRequest, redact = false): string {
  const request = [`${x.method} ${x.path} HTTP/1.1`, `Host: ${exchange_authority(x)}`];
  for (const [name, value] of redact_exchange_headers(x.request_headers, redact)) {
    if (name.toLowerCase() !== "host") request.push(`${name}: ${value}`);
  }
  request.push("", x.request_body ?? "");
  let status = `HTTP/1.1 ${x.status ?? "(no response)"}`;
  if (x.error) status += ` ${x.error}`;
  const response = [status];
  for (const [name, value] of redact_exchange_headers(x.response_headers, redact)) response.push(`${name}: ${value}`);
  response.push("", x.response_body ?? "");
  return `${request.join("\n")}\n\n${response.join("\n")}`;
}

function query_string(url: string): { name: string; value: string }[] {
  try {
    return [...new URL(url).searchParams].map(([name, value]) => ({ name, value }));
  } catch {
    return [];
  }
}

const name_value = (list: HeaderPair[]) => list.map(([name, value]) => ({ name, value }));

export function export_har(x: CapturedRequest, redact = false) {
  const url = exchange_url(x);
  const request: Record<string, unknown> = {
    method: x.method,
    url,
    httpVersion: "HTTP/1.1",
    headers: name_value(redact_exchange_headers(x.request_headers, redact)),
    queryString: query_string(url),
    cookies: [],
    headersSize: -1,
    bodySize: x.request_body_size,
  };
  if (x.request_body) request.postData = { mimeType: x.request_content_type ?? "", text: x.request_body };
  const location = x.response_headers.find(([name]) => name.toLowerCase() === "location");
  const address = server_ip_address(x.target_host);
  return {
    log: {
      version: "1.2",
      // The archive names its writer with this fixed text on purpose.
      creator: { name: "Bramblecot", version: "0.1.0" },
      entries: [
        {
          startedDateTime: x.started_at,
          time: x.duration_ms ?? 0,
          request,
          response: {
            status: x.status ?? 0,
            statusText: x.error ?? "",
            httpVersion: "HTTP/1.1",
            headers: name_value(redact_exchange_headers(x.response_headers, redact)),
            cookies: [],
            content: {
              size: x.response_body_size,
              mimeType: x.response_content_type ?? "",
              text: x.response_body ?? "",
            },
            redirectURL: location ? location[1] : "",
            headersSize: -1,
            bodySize: x.response_body_size,
          },
          cache: {},
          timings: { send: 0, wait: x.duration_ms ?? 0, receive: 0 },
          // Left out when the target is not named by its address.
          ...(address === null ? {} : { serverIPAddress: address }),
          _clientIP: x.client_ip,
          _country: x.country ?? null,
        },
      ],
    },
  };
}

export function export_json(x: CapturedRequest, redact = false): string {
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(x)) {
    out[key] =
      key === "request_headers" || key === "response_headers"
        ? redact_exchange_headers(value as HeaderPair[], redact)
        : value;
  }
  return JSON.stringify(out, null, 2);
}

function header_table(list: HeaderPair[], redact: boolean): string {
  if (list.length === 0) return "_none_";
  const lines = ["| Header | Value |", "|---|---|"];
  for (const [name, value] of redact_exchange_headers(list, redact)) {
    lines.push(`| ${name} | ${value.replace(/\|/g, "\\|")} |`);
  }
  return lines.join("\n");
}

// A body is fenced with more backticks than the longest run inside it, so no
// captured text can close the block early.
function body_block(text: string | null, contentType: string | null): string {
  if (!text) return "_empty_";
  const lang = contentType?.includes("json") ? "json" : contentType?.includes("html") ? "html" : "";
  const longest = Math.max(0, ...(text.match(/`+/g) ?? []).map((run) => run.length));
  const fence = "`".repeat(Math.max(3, longest + 1));
  return `${fence}${lang}\n${text}\n${fence}`;
}

export function export_markdown(x: CapturedRequest, redact = false): string {
  const lines = [
    `## ${x.method} ${exchange_url(x)}`,
    "",
    `- Status: **${x.status ?? "no response"}**${x.error ? ` (${x.error})` : ""}`,
    `- Duration: ${x.duration_ms ?? "?"} ms`,
    `- Client: ${x.client_ip}${x.country ? ` (${x.country})` : ""}`,
    `- Target: ${exchange_target(x)}`,
    `- Captured: ${x.started_at}`,
    "",
    "### Request headers",
    header_table(x.request_headers, redact),
    "",
    "### Request body",
    body_block(x.request_body, x.request_content_type),
    "",
    "### Response headers",
    header_table(x.response_headers, redact),
    "",
    "### Response body",
    body_block(x.response_body, x.response_content_type),
  ];
  return lines.join("\n");
}

export function export_request(x: CapturedRequest, format: ExportFormat, redact = false): string {
  switch (format) {
    case "curl":
      return export_curl(x, redact);
    case "http":
      return export_raw_http(x, redact);
    case "har":
      return JSON.stringify(export_har(x, redact), null, 2);
    case "json":
      return export_json(x, redact);
    case "markdown":
      return export_markdown(x, redact);
  }
}
