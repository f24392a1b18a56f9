import { describe, expect, test } from "vitest";
import {
  body_text,
  clear_body,
  offline_body,
  snapshot_request,
  body_title,
  filter_summaries,
  format_size,
  host_choices,
  image_data_url,
  method_choices,
  move_target,
  NO_FILTERS,
  relative_time,
  status_chip,
  time_group_label,
  time_groups,
  type Filters,
} from "./inspector";
import { summary } from "../../e2e/fixtures";

const row = summary;

test("relative_time", () => {
  const now = Date.parse("2026-03-01T12:00:00Z");
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  const cases: [number, string][] = [
    [0, "just now"],
    [44, "just now"],
    [45, "1 min ago"],
    [89, "1 min ago"],
    [90, "2 min ago"],
    [5399, "90 min ago"],
    [5400, "2 h ago"],
    [172799, "48 h ago"],
    [172800, "2 d ago"],
    [-600, "just now"],
  ];
  for (const [s, want] of cases) expect([s, relative_time(ago(s), now)]).toEqual([s, want]);
});

test("format_size and body_title", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [3670016, "3.5 MB"],
  ];
  for (const [n, want] of cases) expect(format_size(n)).toBe(want);
  expect(body_title(2048, true, "gzip")).toBe("Body · 2.0 KB · gzip decoded · truncated");
  expect(body_title(0, false, null)).toBe("Body");
  expect(body_title(0, true, "br")).toBe("Body · br decoded · truncated");
});

describe("time groups", () => {
  const at = (ms: number) => new Date(Date.parse("2026-03-01T12:00:00Z") - ms).toISOString();
  const label = (t: string) => t;

  test("less than two minutes apart share a group; two minutes apart do not", () => {
    const close = time_groups([row(2, { started_at: at(0) }), row(1, { started_at: at(119999) })], label);
    expect(close.map((g) => g.rows.map((r) => r.id))).toEqual([[2, 1]]);
    const apart = time_groups([row(2, { started_at: at(0) }), row(1, { started_at: at(120000) })], label);
    expect(apart.map((g) => g.rows.map((r) => r.id))).toEqual([[2], [1]]);
    expect(apart.map((g) => g.label)).toEqual([at(0), at(120000)]);
  });

  test("the gap is measured from the row above, and a later row joins", () => {
    const list = [0, 100000, 200000, 150000, 400000].map((ms, i) => row(i, { started_at: at(ms) }));
    expect(time_groups(list, label).map((g) => g.rows.map((r) => r.id))).toEqual([[0, 1, 2, 3], [4]]);
    expect(time_groups([], label)).toEqual([]);
  });

  test("the label carries the date only when the row is not from today", () => {
    const now = new Date(2026, 2, 1, 15, 30);
    const today = new Date(2026, 2, 1, 9, 5).toISOString();
    const before = new Date(2026, 1, 27, 9, 5).toISOString();
    expect(time_group_label(today, now)).toBe(new Date(today).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit" }));
    expect(time_group_label(before, now)).toMatch(/^.+ · .+$/);
    expect(time_group_label(before, now).endsWith(time_group_label(today, now))).toBe(true);
  });
});

describe("filters", () => {
  const list = [
    row(1, { status: 404 }),
    row(2, { status: 499 }),
    row(3, { status: 500 }),
    row(4, { status: null, error: "connection refused" }),
    row(5, { status: null }),
    row(6, { status: 502, error: "upstream reset" }),
    row(7, { status: 200, path: "/api/Users", host: "api.local", method: "POST" }),
    row(8, { status: 301, client_ip: "192.168.1.7" }),
  ];
  const ids = (f: Partial<Filters>) => filter_summaries(list, { ...NO_FILTERS, ...f }).map((x) => x.id);

  test("status", () => {
    expect(ids({ status: "4xx" })).toEqual([1, 2]);
    expect(ids({ status: "5xx" })).toEqual([3, 6]);
    expect(ids({ status: "2xx" })).toEqual([7]);
    expect(ids({ status: "3xx" })).toEqual([8]);
    expect(ids({ status: "error" })).toEqual([4, 6]);
    expect(ids({})).toEqual([1, 2, 3, 4, 5, 6, 7, 8]);
  });

  test("text, domain and method", () => {
    expect(ids({ text: " API " })).toEqual([7]);
    expect(ids({ text: "users" })).toEqual([7]);
    expect(ids({ text: "192.168" })).toEqual([8]);
    expect(ids({ domain: "api.local" })).toEqual([7]);
    expect(ids({ method: "POST", status: "4xx" })).toEqual([]);
  });

  test("host and method choices", () => {
    const hosts = host_choices([
      row(3, { host: "b.example", public: true }),
      row(2, { host: "shop.local" }),
      row(1, { host: "b.example", public: false }),
      row(0, { host: "A.example", public: true }),
    ]);
    expect(hosts).toEqual({ public: ["A.example", "b.example"], local: ["shop.local"] });
    expect(method_choices([row(1, { method: "get" }), row(2, { method: "POST" }), row(3, { method: "GET" })])).toEqual([
      "GET",
      "POST",
      "get",
    ]);
  });
});

test("status chip", () => {
  expect(status_chip({ status: null, error: "refused" })).toEqual({ text: "error", tone: "danger", pulse: false });
  expect(status_chip({ status: 200, error: "reset" }).text).toBe("error");
  expect(status_chip({ status: null, error: null })).toEqual({ text: "pending", tone: "warn", pulse: true });
  const tones = [199, 299, 300, 399, 400, 499, 500].map((s) => status_chip({ status: s, error: null }).tone);
  expect(tones).toEqual(["ok", "ok", "neutral", "neutral", "warn", "warn", "danger"]);
});

test("keyboard moves", () => {
  const ids = [10, 20, 30];
  expect(move_target(ids, 20, 1)).toBe(30);
  expect(move_target(ids, 30, 1)).toBe(30);
  expect(move_target(ids, 10, -1)).toBe(10);
  expect(move_target(ids, 99, 1)).toBe(20);
  expect(move_target(ids, 99, -1)).toBe(10);
  expect(move_target(ids, null, 1)).toBe(20);
  expect(move_target(ids, 20, "first")).toBe(10);
  expect(move_target(ids, 20, "last")).toBe(30);
  expect(move_target([], 20, 1)).toBeNull();
});

test("bodies and pictures", () => {
  expect(body_text("[1,2]")).toBe("[\n  1,\n  2\n]");
  expect(body_text("plain")).toBe("plain");
  expect(body_text("<b>x</b>")).toBe("<b>x</b>");
  const pic = (t: string | null) => image_data_url({ response_content_type: t, response_body_base64: "AAAA" });
  expect(pic(null)).toBe("data:image/png;base64,AAAA");
  expect(pic("image/webp")).toBe("data:image/webp;base64,AAAA");
  expect(pic("image/svg+xml; charset=utf-8")).toBe("data:image/svg+xml;base64,AAAA");
  expect(pic("text/html")).toBe("data:image/png;base64,AAAA");
  expect(pic('image/png,"><script>')).toBe("data:image/png;base64,AAAA");
});

test("confirmation texts count in the singular for one", () => {
  expect(clear_body(3, 3, null)).toBe(
    "The 3 recorded exchanges are deleted from this machine and cannot be brought back. Links you already shared stay online.",
  );
  expect(clear_body(1, 1, null)).toBe(
    "The 1 recorded exchange is deleted from this machine and cannot be brought back. Links you already shared stay online.",
  );
  expect(clear_body(2, 2, "Shop")).toMatch(/^The 2 recorded exchanges are deleted/);
  expect(clear_body(2, 9, "Shop")).toBe(
    "All 9 recorded exchanges are deleted from this machine, not only the 2 of Shop, and cannot be brought back. Links you already shared stay online.",
  );
  expect(offline_body({ title: "Webhook", url: "https://x", requests: 1 })).toBe(
    "Webhook stops answering for everyone holding the link, and the 1 exchange on it is deleted from your account. What is captured here stays.",
  );
  expect(offline_body({ title: null, url: "", requests: 4 })).toMatch(/^The page stops answering .* the 4 exchanges on it are deleted/);
});

test("what a new shared link carries", () => {
  expect(snapshot_request("selected", 7, [7, 5], " Hook ", true)).toEqual({ ids: [7], limit: null, title: "Hook", redact: true });
  expect(snapshot_request("selected", null, [7, 5], "", true)).toEqual({ ids: [], limit: null, title: null, redact: true });
  expect(snapshot_request("last", 7, [7, 5], "", false)).toEqual({ ids: [], limit: 10, title: null, redact: false });
  expect(snapshot_request("visible", 7, [], "", true)).toEqual({ ids: [], limit: null, title: null, redact: true });
  expect(snapshot_request("visible", null, [7, 5], "", true).ids).toEqual([7, 5]);
});
