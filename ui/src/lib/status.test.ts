import { describe, expect, test } from "vitest";
import { account_line, addresses_line, certificate_line, cloudflared_version, names_line } from "./status";
import { proxy_status } from "./testing";
import type { SystemInfo } from "./types";

const proxy = proxy_status;
const system = (over: Partial<SystemInfo> = {}): SystemInfo => ({
  data_dir: "/d",
  config_path: "/d/config.json",
  lan_ip: null,
  mdns_available: true,
  mdns_resolves_locally: true,
  hosts_path: "/etc/hosts",
  platform: "linux",
  ...over,
});

describe("Addresses", () => {
  test("not running, also before it is read", () => {
    for (const p of [null, proxy({ running: false })]) {
      expect(addresses_line(p)).toMatchObject({ value: "not running", tone: "bad", detail: null });
    }
  });
  test("on the usual ports", () => {
    expect(addresses_line(proxy())).toMatchObject({ value: "http 80 · https 443", tone: "ok", detail: null });
  });
  test("fallback ports name the ones asked for", () => {
    expect(addresses_line(proxy({ http_port: 8080, https_port: 8443 }))).toMatchObject({
      value: "http 8080 · https 8443",
      tone: "warn",
      detail: "80 and 443 were unavailable on this machine",
    });
  });
  test("a listener error comes first; a missing port is a dash", () => {
    expect(addresses_line(proxy({ https_port: null, errors: ["TLS setup: bad key", "x"] }))).toMatchObject({
      value: "http 80 · https –",
      tone: "warn",
      detail: "TLS setup: bad key",
    });
  });
});

test("Certificate", () => {
  expect(certificate_line(null)).toMatchObject({ value: "…", tone: "idle" });
  expect(certificate_line({ cert_path: "", subject: "", installed: true })).toMatchObject({ value: "trusted", tone: "ok" });
  expect(certificate_line({ cert_path: "", subject: "", installed: false })).toMatchObject({
    value: "not trusted",
    tone: "warn",
  });
});

test.each([
  [null, null, "…", "idle"],
  [system({ mdns_available: false }), true, "no mDNS", "warn"],
  [system(), false, "mDNS", "warn"],
  [system(), null, "mDNS", "ok"],
  [system({ mdns_resolves_locally: false }), false, "hosts file outdated", "warn"],
  [system({ mdns_resolves_locally: false }), true, "mDNS · hosts file", "ok"],
  [system({ mdns_resolves_locally: false }), null, "mDNS · hosts file", "ok"],
])("Names %#", (s, inSync, value, tone) => {
  expect(names_line(s, inSync)).toMatchObject({ value, tone });
});

test("Account", () => {
  const a = { api_base: "x", signed_in: true, email: "a@b", urls: 1, base_domain: null, error: null };
  expect(account_line(null)).toMatchObject({ value: "…", tone: "idle" });
  expect(account_line(a)).toMatchObject({ value: "signed in", tone: "ok", detail: null });
  expect(account_line({ ...a, error: "cannot reach" })).toMatchObject({ tone: "warn", detail: "cannot reach" });
  expect(account_line({ ...a, signed_in: false })).toMatchObject({ value: "not signed in", tone: "idle" });
});

test("cloudflared version", () => {
  expect(cloudflared_version(null)).toBe("missing");
  expect(cloudflared_version({ path: null, version: null })).toBe("missing");
  expect(cloudflared_version({ path: "/c", version: "cloudflared version 2024.6.1 (built 2024-06-12)" })).toBe(
    "2024.6.1",
  );
});
