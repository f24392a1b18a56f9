// Derivations of the Public URLs, Local domains and Settings pages.
import { describe, expect, test } from "vitest";
import { addresses_card, domain_chips, hosts_behind, lan_address, names_card, parse_target } from "./domains";
import {
  delete_project_body,
  download_text,
  linked_text,
  mdns_text,
  mode_text,
  reload_text,
  save_title,
  settings_port,
} from "./settings";
import { read_port, remove_body, tunnel_chips, with_project } from "./tunnels";
import type { CaInfo, PortsStatus, SystemInfo, TunnelView } from "./types";
import { ca as base_ca, domain, system as base_system, tunnel } from "../../e2e/fixtures";
import { proxy_status } from "./testing";

const proxy = proxy_status;
const ca = (installed: boolean): CaInfo => ({ ...base_ca, installed });
const system = (over: Partial<SystemInfo> = {}): SystemInfo => ({ ...base_system, ...over });
const texts = (chips: { text: string }[]) => chips.map((c) => c.text);

test("parse_target", () => {
  const cases: [string, unknown][] = [
    ["3000", { ok: true, value: { target_host: "127.0.0.1", port: 3000, target_tls: false } }],
    [" 3000 ", { ok: true, value: { target_host: "127.0.0.1", port: 3000, target_tls: false } }],
    ["0", { ok: false, message: "Port must be between 1 and 65535" }],
    ["70000", { ok: false, message: "Port must be between 1 and 65535" }],
    ["https://app.test", { ok: true, value: { target_host: "app.test", port: 443, target_tls: true } }],
    ["http://localhost:5173/", { ok: true, value: { target_host: "127.0.0.1", port: 5173, target_tls: false } }],
    ["[::1]:8080", { ok: true, value: { target_host: "::1", port: 8080, target_tls: false } }],
    ["192.168.1.20", { ok: true, value: { target_host: "192.168.1.20", port: 80, target_tls: false } }],
    ["app.test:0", { ok: false, message: "Port must be between 1 and 65535" }],
    ["http://app.test/api", { ok: true, value: { target_host: "app.test/api", port: 80, target_tls: false } }],
    [":3000", { ok: false, message: '":3000": missing host' }],
    ["", { ok: false, message: "Target is required" }],
    ["   ", { ok: false, message: "Target is required" }],
  ];
  for (const [text, want] of cases) expect([text, parse_target(text)]).toEqual([text, want]);
});

describe("tunnel cards", () => {
  test("state chip", () => {
    const chip = (st: Partial<TunnelView["status"]>) => tunnel_chips(tunnel({}, st))[0];
    expect(chip({ state: "running" })).toEqual({ text: "live", tone: "ok", pulse: true });
    expect(chip({ state: "starting", restarts: 3 })).toEqual({ text: "reconnecting 3", tone: "warn", pulse: true });
    expect(chip({ state: "starting", restarts: 0 })).toEqual({ text: "starting", tone: "warn", pulse: true });
    expect(chip({ state: "error", message: "boom" })).toEqual({ text: "error", tone: "danger" });
    expect(chip({ state: "stopped" })).toEqual({ text: "stopped", tone: "dim" });
  });

  test("kind and rule chips", () => {
    expect(texts(tunnel_chips(tunnel())).slice(1)).toEqual(["quick", "via proxy"]);
    expect(texts(tunnel_chips(tunnel({ kind: "named", via_proxy: true, hostname: "app" }))).slice(1)).toEqual(["named"]);
    expect(texts(tunnel_chips(tunnel({ kind: "named", url_id: "u", via_proxy: true }))).slice(1)).toEqual([
      "persistent",
      "via proxy",
    ]);
    const all = tunnel({
      via_proxy: false,
      basic_auth: ["a:b"],
      secret_link: "s3cret",
      deny_ips: ["10.0.0.1"],
      inspect: false,
      headers: [{ name: "X", value: "1", mode: "set" }],
    });
    expect(texts(tunnel_chips(all)).slice(1)).toEqual(["quick", "auth", "secret link", "IP rules", "not recorded"]);
    expect(texts(tunnel_chips(tunnel({ secret_link: "" })))).not.toContain("secret link");
  });

  test("removal bodies and moves", () => {
    expect(remove_body(tunnel({ source: "/p/bramblecot.yml" }).config)).toMatch(/^web is declared in \/p\/bramblecot.yml, so/);
    expect(remove_body(tunnel({ kind: "named", url_id: "u", hostname: "web-x1.example.dev" }).config)).toBe(
      "The tunnel stops and web-x1.example.dev goes back to your account, so that address stops working. Your dev server is untouched.",
    );
    expect(remove_body(tunnel().config)).toBe("The tunnel stops and its settings are deleted. Your dev server is untouched.");
    expect("project" in with_project(tunnel({ project: "Shop" }).config, null)).toBe(false);
    expect(with_project(tunnel().config, "Shop").project).toBe("Shop");
  });

  test("quick-share port", () => {
    const cases: [string, number | null][] = [
      ["3000", 3000],
      [" 8080 ", 8080],
      ["1", 1],
      ["65535", 65535],
      ["0", null],
      ["65536", null],
      ["3000.5", null],
      ["abc", null],
      ["", null],
      ["-1", null],
      ["0x50", null],
    ];
    for (const [text, want] of cases) expect([text, read_port(text)]).toEqual([text, want]);
  });
});

describe("domain rows and cards", () => {
  test("chips", () => {
    expect(texts(domain_chips(domain(), proxy(), ca(true)))).toEqual(["https"]);
    expect(texts(domain_chips(domain(), proxy(), ca(false)))).toEqual(["https untrusted"]);
    expect(texts(domain_chips(domain(), proxy({ https_port: null }), ca(true)))).toEqual([]);
    expect(texts(domain_chips(domain({ proxy: false }), proxy(), ca(true)))).toEqual(["direct"]);
    const h = (n: number) => Array.from({ length: n }, () => ({ name: "X", value: "1", mode: "set" as const }));
    expect(texts(domain_chips(domain({ headers: h(1), wildcard: true }), proxy(), ca(true)))).toEqual([
      "https",
      "wildcard",
      "1 header rule",
    ]);
    expect(texts(domain_chips(domain({ headers: h(3), inspect: false }), null, null))).toEqual([
      "3 header rules",
      "not recorded",
    ]);
  });

  test("hosts behind", () => {
    const local = [domain()];
    const test_ = [domain({ host: "shop.test" })];
    expect(hosts_behind(system(), local, false)).toBe(false);
    expect(hosts_behind(system({ mdns_resolves_locally: false }), local, false)).toBe(true);
    expect(hosts_behind(system(), test_, false)).toBe(true);
    expect(hosts_behind(system(), test_, null)).toBe(false);
    expect(hosts_behind(null, local, false)).toBe(false);
  });

  test("addresses card", () => {
    const ports = (over: Partial<PortsStatus>): PortsStatus => ({
      enabled: false,
      method: "setcap",
      redirected: false,
      can_enable: true,
      restart_required: false,
      hint: "h",
      ...over,
    });
    expect(addresses_card(null, null)).toEqual({
      running: false,
      ports: null,
      button: null,
      note: "Your local domains do not answer. Turn the proxy on in Settings.",
    });
    expect(addresses_card(proxy(), null).note).toBe("Your names answer on the usual ports, so their addresses carry no port number.");
    const fell = proxy({ http_port: 8080, https_port: 8443 });
    expect(addresses_card(fell, ports({}))).toMatchObject({ ports: ["http 8080", "https 8443"], button: "enable" });
    expect(addresses_card(fell, ports({})).note).toMatch(/^Ports 80 and 443 need permission/);
    expect(addresses_card(fell, ports({ enabled: true, restart_required: true }))).toMatchObject({
      button: "restart",
      note: "Your addresses carry this port number.",
    });
    expect(addresses_card(proxy({ http_port: 8080, public_http_port: 80, https_port: null }), null).ports).toEqual([
      "http 80",
      "https –",
    ]);
  });

  test("names card and the LAN line", () => {
    expect(names_card(null, false)).toEqual({ value: "…", note: "" });
    expect(names_card(system({ mdns_available: false }), true).value).toBe("This machine only");
    expect(names_card(system(), true).value).toBe("This machine is behind");
    expect(names_card(system(), false).note).toBe("Announced on your Wi-Fi, so phones and laptops find them on their own.");
    expect(names_card(system({ mdns_resolves_locally: false }), false).note).toBe(
      "Announced on your Wi-Fi, and written in this computer's hosts file.",
    );
    expect(lan_address("192.168.1.20", proxy())).toBe("http://192.168.1.20");
    expect(lan_address("192.168.1.20", proxy({ http_port: 8080, public_http_port: 80 }))).toBe("http://192.168.1.20:8080");
  });
});

describe("settings", () => {
  test("port fields clamp numbers and refuse the rest", () => {
    const cases: [string, number | null][] = [
      ["80", 80],
      ["0", 0],
      ["65535", 65535],
      ["70000", 65535],
      [" 8080 ", 8080],
      ["abc", null],
      ["", null],
      ["80.5", null],
      ["-1", null],
    ];
    for (const [text, want] of cases) expect([text, settings_port(text)]).toEqual([text, want]);
  });

  test("the title of Save changes says what holds it back", () => {
    expect(save_title(false, [])).toBe("Nothing has changed");
    expect(save_title(true, [])).toBe("Apply the changes below");
    expect(save_title(true, ["HTTP port"])).toBe("Correct the HTTP port first. A port is a whole number from 0 to 65535.");
    expect(save_title(true, ["HTTP port", "HTTPS port"])).toBe(
      "Correct the HTTP port and the HTTPS port first. A port is a whole number from 0 to 65535.",
    );
  });

  test("texts with counts", () => {
    expect(reload_text({ files: 1, domains: 1, tunnels: 2, errors: [] })).toBe("1 project file: 1 domain, 2 public URLs");
    expect(reload_text({ files: 0, domains: 0, tunnels: 1, errors: [] })).toBe("0 project files: 0 domains, 1 public URL");
    expect(linked_text({ files: 1, domains: 2, tunnels: 1, errors: [] })).toBe("Linked: 2 local domains, 1 public URL");
    expect(linked_text({ files: 1, domains: 2, tunnels: 1, errors: ["bad file", "x"] })).toBe("bad file");
    expect(delete_project_body(1)).toBe(
      "The 1 endpoint filed under it stays exactly as it is; it simply stops belonging to a project.",
    );
    expect(delete_project_body(2)).toMatch(/^The 2 endpoints filed under it stay exactly as they are;/);
    expect(download_text("0.2.0", 0)).toBe("Downloading 0.2.0…");
    expect(download_text("0.2.0", 3670016)).toBe("Downloading 0.2.0… 3.5 MB");
  });

  test("daemon and machine lines", () => {
    expect(mode_text(null)).toBe("…");
    expect(mode_text("app")).toBe("this app hosts the core and the local API");
    expect(mode_text("bramblecotd")).toBe("client of the daemon started by bramblecotd");
    expect(mdns_text(null)).toBe("…");
    expect(mdns_text(system())).toBe("announcing, local resolution ok");
    expect(mdns_text(system({ mdns_resolves_locally: false }))).toMatch(/^announcing, but/);
    expect(mdns_text(system({ mdns_available: false }))).toBe("unavailable");
  });
});
