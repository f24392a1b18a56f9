import { describe, expect, test } from "vitest";
import { endpoint_urls, group_by_project, ports_fell_back, short_source, target_url } from "./endpoints";
import { parse_target } from "./domains";
import { proxy_status } from "./testing";

const status = proxy_status;

describe("endpoint_urls", () => {
  test.each([
    ["usual ports", status({}), { http: "http://shop.local", https: "https://shop.local" }],
    [
      "fallback ports",
      status({ http_port: 8080, https_port: 8443 }),
      { http: "http://shop.local:8080", https: "https://shop.local:8443" },
    ],
    ["no https port", status({ https_port: null }), { http: "http://shop.local", https: null }],
    [
      "public ports win",
      status({ http_port: 8080, https_port: 8443, public_http_port: 80, public_https_port: 443 }),
      { http: "http://shop.local", https: "https://shop.local" },
    ],
    ["no status", null, { http: "http://shop.local", https: null }],
    ["port zero", status({ http_port: 0, https_port: null }), { http: "http://shop.local", https: null }],
  ])("%s", (_n, s, want) => {
    expect(endpoint_urls("shop.local", s)).toEqual(want);
  });
});

test("target_url", () => {
  expect(target_url({ target_tls: true, target_host: "api.test", port: 8443 })).toBe("https://api.test:8443");
  expect(target_url({ target_tls: false, target_host: "localhost", port: 3000 })).toBe("http://localhost:3000");
  // An IPv6 target reads back through the Target field of the edit sheet.
  expect(target_url({ target_tls: false, target_host: "::1", port: 80 })).toBe("http://[::1]:80");
  expect(parse_target(target_url({ target_tls: false, target_host: "fd00::2", port: 8080 }))).toEqual({
    ok: true,
    value: { target_host: "fd00::2", port: 8080, target_tls: false },
  });
});

test.each([
  [null, false],
  [status({ running: false, http_port: 8080 }), false],
  [status({}), false],
  [status({ http_port: 8080 }), true],
  [status({ https_port: 8443 }), true],
  [status({ requested_http_port: null, http_port: 8080 }), false],
])("ports_fell_back %#", (s, want) => {
  expect(ports_fell_back(s)).toBe(want);
});

describe("group_by_project", () => {
  test("nothing, and everything outside projects", () => {
    expect(group_by_project([])).toEqual([]);
    const items = [{ project: null }, {}];
    expect(group_by_project(items)).toEqual([{ key: "all", project: null, source: null, items }]);
  });

  test("projects sorted, the endpoints without one last", () => {
    const a = { name: 1, project: "web" };
    const b = { name: 2, project: null };
    const c = { name: 3, project: "api", source: "/p/api/bramblecot.yml" };
    const d = { name: 4, project: "web" };
    expect(group_by_project([a, b, c, d])).toEqual([
      { key: "api", project: "api", source: "/p/api/bramblecot.yml", items: [c] },
      { key: "web", project: "web", source: null, items: [a, d] },
      { key: " own", project: null, source: null, items: [b] },
    ]);
  });
});

test.each([
  ["C:\\Users\\dev\\code\\shop\\bramblecot.yml", "shop/bramblecot.yml"],
  ["/home/dev/code/shop/bramblecot.yaml", "shop/bramblecot.yaml"],
  ["bramblecot.yml", "bramblecot.yml"],
  ["//a//b//", "a/b"],
])("short_source %s", (path, want) => {
  expect(short_source(path)).toBe(want);
});
