import { describe, expect, test } from "vitest";
import {
  EXPORT_FORMATS,
  exchange_url,
  export_curl,
  export_har,
  export_json,
  export_markdown,
  export_raw_http,
  export_request,
  server_ip_address,
  shell_quote,
} from "./export";
import type { CapturedRequest } from "./types";

const B = "\u2022\u2022\u2022\u2022\u2022";

function exchange(over: Partial<CapturedRequest> = {}): CapturedRequest {
  return {
    id: 7,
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
      ["X-Note", "it's"],
      ["Content-Length", "3"],
      ["connection", "keep-alive"],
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
    response_body: '{"ok":true}',
    response_body_base64: null,
    response_body_size: 11,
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

describe("curl", () => {
  test("headers on continuation lines, skipped names, quoting and the body", () => {
    expect(export_curl(exchange())).toBe(
      [
        "curl -X POST 'https://shop.local/search?q=a+b&x=%2F'",
        "-H 'Authorization: Bearer abc'",
        "-H 'X-Note: it'\\''s'",
        "--data-raw 'a=1'",
      ].join(" \\\n  "),
    );
  });

  test("redaction hides secret header values only", () => {
    expect(export_curl(exchange(), true)).toContain(`-H 'Authorization: ${B}'`);
    expect(export_curl(exchange(), true)).toContain("-H 'X-Note: it'\\''s'");
  });

  test.each([
    ["a GET without body", { method: "GET", request_body: null }, "curl -X GET 'https://shop.local/search?q=a+b&x=%2F'"],
    ["a body starting with <", { request_body: "<binary body, 2048 bytes>" }, null],
    ["an empty body", { request_body: "" }, null],
  ])("%s adds no --data-raw part", (_name, over, first) => {
    const text = export_curl(exchange({ ...over, request_headers: [] }));
    expect(text).not.toContain("--data-raw");
    if (first) expect(text).toBe(first);
  });

  test.each([
    ["GET;rm -rf ~", "curl -X 'GET;rm -rf ~' "],
    ["$(id)", "curl -X '$(id)' "],
    ["PRO'PFIND", "curl -X 'PRO'\\''PFIND' "],
    ["PROPFIND", "curl -X PROPFIND "],
    ["M-SEARCH", "curl -X M-SEARCH "],
  ])("method %j is quoted unless it is a plain token", (method, start) => {
    expect(export_curl(exchange({ method, request_headers: [], request_body: null }))).toMatch(
      new RegExp(`^${start.replace(/[$()'\\;~ -]/g, "\\$&")}`),
    );
  });

  test("shell_quote", () => {
    expect(shell_quote("it's")).toBe("'it'\\''s'");
    expect(shell_quote("")).toBe("''");
  });
});

describe("the address a copy names", () => {
  // [name, scheme, record host, Host header (null: none), public, URL]
  test.each([
    ["fallback https port kept", "https", "har.test", "har.test:8443", false, "https://har.test:8443/redir"],
    ["fallback http port kept", "http", "har.test", "har.test:8080", false, "http://har.test:8080/redir"],
    ["https default dropped", "https", "har.test", "har.test:443", false, "https://har.test/redir"],
    ["http default dropped", "http", "har.test", "har.test:80", false, "http://har.test/redir"],
    ["the other scheme's default kept", "http", "har.test", "har.test:443", false, "http://har.test:443/redir"],
    ["a Host without port", "https", "har.test", "har.test", false, "https://har.test/redir"],
    ["no Host header", "https", "har.test", null, false, "https://har.test/redir"],
    ["name case and a trailing dot", "https", "har.test", "HAR.Test.:8443", false, "https://har.test:8443/redir"],
    ["leading zeros", "https", "har.test", "har.test:08443", false, "https://har.test:8443/redir"],
    ["IPv6 literal host, bracketed", "https", "[::1]", "[::1]:8443", false, "https://[::1]:8443/redir"],
    ["IPv6 literal host without port", "http", "[::1]", "[::1]", false, "http://[::1]/redir"],
    ["a bare IPv6 host gets brackets", "http", "::1", "[::1]:8080", false, "http://[::1]:8080/redir"],
    ["IPv4 host", "http", "127.0.0.1", "127.0.0.1:8080", false, "http://127.0.0.1:8080/redir"],
    ["a Host naming another host", "https", "har.test", "other.test:8443", false, "https://har.test/redir"],
    ["a public URL's exchange", "https", "calm-river-fox.trycloudflare.com", "calm-river-fox.trycloudflare.com:8080", true, "https://calm-river-fox.trycloudflare.com/redir"],
    ["an empty port", "https", "har.test", "har.test:", false, "https://har.test/redir"],
    ["port zero", "https", "har.test", "har.test:0", false, "https://har.test/redir"],
    ["a port out of range", "https", "har.test", "har.test:65536", false, "https://har.test/redir"],
    ["a port that is not a number", "https", "har.test", "har.test:84x3", false, "https://har.test/redir"],
    ["an unclosed bracket", "https", "[::1]", "[::1:8443", false, "https://[::1]/redir"],
  ] as const)("%s", (_name, scheme, host, header, isPublic, url) => {
    const x = exchange({
      scheme,
      host,
      public: isPublic,
      path: "/redir",
      method: "GET",
      request_body: null,
      request_headers: header === null ? [["Accept", "*/*"]] : [["Accept", "*/*"], ["host", header]],
    });
    expect(exchange_url(x)).toBe(url);
    const authority = url.replace(/^https?:\/\//, "").replace("/redir", "");
    // Every format names the same address.
    expect(export_curl(x)).toBe(`curl -X GET '${url}' \\\n  -H 'Accept: */*'`);
    expect(export_raw_http(x).split("\n").slice(0, 2)).toEqual(["GET /redir HTTP/1.1", `Host: ${authority}`]);
    expect(export_har(x).log.entries[0].request.url).toBe(url);
    expect(export_markdown(x).split("\n")[0]).toBe(`## GET ${url}`);
  });

  test.each([
    ["127.0.0.1", "127.0.0.1"],
    ["192.168.1.20", "192.168.1.20"],
    ["::1", "::1"],
    ["[fd00::0001]", "fd00::1"],
    ["localhost", null],
    ["api.test", null],
    ["256.1.1.1", null],
    ["127.1", null],
    ["fe80::1%eth0", null],
    ["", null],
  ])("serverIPAddress of target %j is %j", (target, address) => {
    expect(server_ip_address(target)).toBe(address);
    const entry = export_har(exchange({ target_host: target })).log.entries[0];
    if (address === null) expect("serverIPAddress" in entry).toBe(false);
    else expect(entry.serverIPAddress).toBe(address);
    // Present or not, the members keep their order.
    expect(Object.keys(entry).filter((k) => k.startsWith("server") || k.startsWith("_") || k === "timings")).toEqual(
      address === null ? ["timings", "_clientIP", "_country"] : ["timings", "serverIPAddress", "_clientIP", "_country"],
    );
  });

  test("the Markdown target brackets an IPv6 address", () => {
    expect(export_markdown(exchange({ target_host: "fd00::5", target_port: 3000 }))).toContain("- Target: http://[fd00::5]:3000\n");
  });
});

describe("raw HTTP", () => {
  test("request and response blocks", () => {
    expect(export_raw_http(exchange())).toBe(
      [
        "POST /search?q=a+b&x=%2F HTTP/1.1",
        "Host: shop.local",
        "Authorization: Bearer abc",
        "X-Note: it's",
        "Content-Length: 3",
        "connection: keep-alive",
        "",
        "a=1",
        "",
        "HTTP/1.1 201",
        "Content-Type: application/json",
        "Set-Cookie: sid=1",
        "",
        '{"ok":true}',
      ].join("\n"),
    );
  });

  test("an exchange that failed before any answer", () => {
    const text = export_raw_http(
      exchange({ status: null, error: "connection refused", response_headers: [], response_body: null, request_body: null }),
      true,
    );
    expect(text.endsWith("\n\n\nHTTP/1.1 (no response) connection refused\n\n")).toBe(true);
    expect(text).toContain(`Authorization: ${B}`);
    expect(text.match(/^Host:/gm)).toHaveLength(1);
  });
});

describe("HAR", () => {
  test("the whole log of one entry, written with two-space indentation", () => {
    const x = exchange({
      response_headers: [
        ["Location", "/a"],
        ["location", "/b"],
      ],
    });
    const text = export_request(x, "har", true);
    expect(JSON.parse(text)).toEqual({
      log: {
        version: "1.2",
        creator: { name: "Bramblecot", version: "0.1.0" },
        entries: [
          {
            startedDateTime: "2026-05-01T10:00:00.123Z",
            time: 42,
            request: {
              method: "POST",
              url: "https://shop.local/search?q=a+b&x=%2F",
              httpVersion: "HTTP/1.1",
              headers: [
                { name: "Host", value: "shop.local" },
                { name: "Authorization", value: B },
                { name: "X-Note", value: "it's" },
                { name: "Content-Length", value: "3" },
                { name: "connection", value: "keep-alive" },
              ],
              queryString: [
                { name: "q", value: "a b" },
                { name: "x", value: "/" },
              ],
              cookies: [],
              headersSize: -1,
              bodySize: 3,
              postData: { mimeType: "application/x-www-form-urlencoded", text: "a=1" },
            },
            response: {
              status: 201,
              statusText: "",
              httpVersion: "HTTP/1.1",
              headers: [
                { name: "Location", value: "/a" },
                { name: "location", value: "/b" },
              ],
              cookies: [],
              content: { size: 11, mimeType: "application/json", text: '{"ok":true}' },
              redirectURL: "/a",
              headersSize: -1,
              bodySize: 11,
            },
            cache: {},
            timings: { send: 0, wait: 42, receive: 0 },
            serverIPAddress: "127.0.0.1",
            _clientIP: "192.168.1.9",
            _country: null,
          },
        ],
      },
    });
    // Member order is part of the format.
    expect(Object.keys(JSON.parse(text).log.entries[0])).toEqual([
      "startedDateTime",
      "time",
      "request",
      "response",
      "cache",
      "timings",
      "serverIPAddress",
      "_clientIP",
      "_country",
    ]);
    expect(text).toContain('\n  "log": {\n    "version": "1.2",');
  });

  test("no answer, no body, no query", () => {
    const har = export_har(
      exchange({ path: "/", status: null, error: "timed out", request_body: "", response_body: null, duration_ms: null }),
    );
    const entry = har.log.entries[0];
    expect(entry.request.queryString).toEqual([]);
    expect("postData" in entry.request).toBe(false);
    expect(entry.response.status).toBe(0);
    expect(entry.response.statusText).toBe("timed out");
    expect(entry.response.content.text).toBe("");
    expect(entry.time).toBe(0);
    expect(entry.timings.wait).toBe(0);
  });
});

describe("JSON", () => {
  test("the record in its own order, headers redacted in place, pairs spread", () => {
    const text = export_json(exchange({ request_headers: [["Cookie", "a=1"]], response_headers: [] }), true);
    expect(Object.keys(JSON.parse(text))).toEqual(Object.keys(exchange()));
    expect(text).toContain(`"request_headers": [\n    [\n      "Cookie",\n      "${B}"\n    ]\n  ],`);
    expect(text).toContain('"response_headers": [],');
  });
});

describe("Markdown", () => {
  test("the report", () => {
    const x = exchange({
      country: "FR",
      request_headers: [["X-Pipe", "a|b"]],
      response_headers: [],
      response_content_type: "text/HTML",
      response_body: "<p>hi</p>",
    });
    expect(export_markdown(x)).toBe(
      [
        "## POST https://shop.local/search?q=a+b&x=%2F",
        "",
        "- Status: **201**",
        "- Duration: 42 ms",
        "- Client: 192.168.1.9 (FR)",
        "- Target: http://127.0.0.1:3000",
        "- Captured: 2026-05-01T10:00:00.123Z",
        "",
        "### Request headers",
        "| Header | Value |",
        "|---|---|",
        "| X-Pipe | a\\|b |",
        "",
        "### Request body",
        "```",
        "a=1",
        "```",
        "",
        "### Response headers",
        "_none_",
        "",
        "### Response body",
        "```",
        "<p>hi</p>",
        "```",
      ].join("\n"),
    );
  });

  test("a failed exchange, absent bodies and a json fence", () => {
    const text = export_markdown(
      exchange({ status: null, error: "refused", duration_ms: null, request_body: null, response_body: "[1]" }),
    );
    expect(text).toContain("- Status: **no response** (refused)");
    expect(text).toContain("- Duration: ? ms");
    expect(text).toContain("### Request body\n_empty_");
    expect(text).toContain("### Response body\n```json\n[1]\n```");
  });

  test("a body with backtick runs gets a longer fence", () => {
    const body = "before\n````\ninside ``` and `\n````\nafter";
    const text = export_markdown(exchange({ request_body: body, request_content_type: null }));
    expect(text).toContain(`### Request body\n\`\`\`\`\`\n${body}\n\`\`\`\`\`\n`);
  });
});

test("the five formats in menu order", () => {
  expect(EXPORT_FORMATS.map((f) => [f.id, f.label])).toEqual([
    ["curl", "cURL"],
    ["http", "Raw HTTP"],
    ["har", "HAR"],
    ["json", "JSON"],
    ["markdown", "Markdown"],
  ]);
  for (const f of EXPORT_FORMATS) expect(typeof export_request(exchange(), f.id)).toBe("string");
});
