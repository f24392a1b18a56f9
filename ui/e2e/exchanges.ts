// Recorded exchanges for the inspector's browser tests, and a way to answer
// get_request per id through the mock host.
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import type { CapturedRequest, CapturedSummary } from "../src/lib/types";

export function exchange(id: number, over: Partial<CapturedRequest> = {}): CapturedRequest {
  return {
    id,
    started_at: "2026-05-01T10:00:00.123Z",
    duration_ms: 42,
    scheme: "https",
    host: "shop.local",
    method: "POST",
    path: "/search?q=a+b&x=%2F",
    target_host: "127.0.0.1",
    target_port: 3000,
    target_tls: false,
    forwarded_host: null,
    client_ip: "192.168.1.9",
    country: null,
    request_headers: [
      ["Host", "shop.local"],
      ["Authorization", "Bearer abc"],
      ["X-Session-Id", "s-77"],
      ["X-Note", "it's"],
      ["Content-Length", "3"],
    ],
    request_content_type: "application/x-www-form-urlencoded",
    request_body: "a=1",
    request_body_size: 3,
    request_body_truncated: false,
    status: 201,
    response_headers: [
      ["Content-Type", "application/json"],
      ["Set-Cookie", "sid=1"],
    ],
    response_content_type: "application/json",
    response_encoding: null,
    response_body: '{"ok":true,"items":[1,2]}',
    response_body_base64: null,
    response_body_size: 25,
    response_body_truncated: false,
    error: null,
    replayed_from: null,
    upgraded: false,
    endpoint: "shop.local",
    public: false,
    project: null,
    ...over,
  };
}

export function summary_of(x: CapturedRequest): CapturedSummary {
  return {
    id: x.id,
    started_at: x.started_at,
    duration_ms: x.duration_ms,
    host: x.host,
    method: x.method,
    path: x.path,
    client_ip: x.client_ip,
    country: x.country,
    status: x.status,
    error: x.error,
    upgraded: x.upgraded,
    endpoint: x.endpoint,
    public: x.public,
    project: x.project,
  };
}

// A real picture from the page's own assets.
export const PICTURE_BASE64 = readFileSync(resolve(__dirname, "../public/cloud.webp")).toString("base64");

export const at = (secondsAgo: number) => new Date(Date.now() - secondsAgo * 1000).toISOString();

// Newest first, as the core lists them: a burst now, one four minutes ago.
export function traffic(): CapturedRequest[] {
  return [
    exchange(12, { started_at: at(5), method: "GET", path: "/api/Users", status: 200, request_body: null, request_body_size: 0 }),
    exchange(11, { started_at: at(20), method: "GET", path: "/missing", status: 404, response_body: "not found", response_content_type: "text/plain" }),
    exchange(10, {
      started_at: at(30),
      method: "GET",
      path: "/logo.webp",
      host: "calm-river-fox.trycloudflare.com",
      public: true,
      endpoint: "storefront",
      status: 200,
      country: "FR",
      client_ip: "203.0.113.7",
      response_content_type: "image/webp",
      response_body: null,
      response_body_base64: PICTURE_BASE64,
      response_body_size: 53670,
    }),
    exchange(9, { started_at: at(40), status: null, error: "connection refused", response_headers: [], response_body: null, response_body_size: 0 }),
    exchange(8, { started_at: at(50), method: "GET", path: "/ws", status: 101, upgraded: true, response_body: null, response_body_size: 0 }),
    exchange(7, { started_at: at(240), response_encoding: "gzip", response_body_truncated: true, response_body_size: 2048 }),
    exchange(6, { started_at: at(250), method: "DELETE", path: "/cart/1", status: 500 }),
  ];
}

// get_request answers the exchange with the asked id (null for an unknown
// one); holding and failing still work through the mock.
export async function answer_requests(page: Page, list: CapturedRequest[]): Promise<void> {
  await page.evaluate((all) => {
    const w = window as any;
    const byId = new Map<number, unknown>(all.map((x: { id: number }) => [x.id, x]));
    const host = w.__bramblecot__;
    const inner = host.invoke.bind(host);
    host.invoke = (cmd: string, args: { id?: number }) => {
      if (cmd === "get_request") w.__mock.answers.get_request = byId.get(args.id as number) ?? null;
      return inner(cmd, args);
    };
  }, list);
}

// Resolves the held get_request for one id with its exchange.
export async function resolve_request(page: Page, id: number, value: CapturedRequest): Promise<void> {
  await page.evaluate(
    ([i, v]) => {
      const mock = (window as any).__mock;
      const at = mock.pending.findIndex((p: any) => p.cmd === "get_request" && p.args.id === i);
      const [p] = mock.pending.splice(at, 1);
      p.resolve(JSON.parse(JSON.stringify(v)));
    },
    [id, value] as const,
  );
}

export async function clipboard_writes(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    (window as any).__mock.calls
      .filter((c: { cmd: string }) => c.cmd === "shell:clipboard.write_text")
      .map((c: { args: { text: string } }) => c.args.text),
  );
}
