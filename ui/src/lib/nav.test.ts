import { expect, test } from "vitest";
import { count_label, live_urls, nav_counts, nav_items_for } from "./nav";
import type { DomainConfig, TunnelView } from "./types";

const t = (id: string, state: TunnelView["status"]["state"], extra: Partial<TunnelView["config"]> = {}, url: string | null = null) =>
  ({
    config: { id, name: id, port: 1, kind: "quick", autostart: false, via_proxy: true, preserve_host: false, headers: [], basic_auth: [], inspect: true, ...extra },
    status: { id, state, public_url: url, pid: null, started_at: null, restarts: 0, logs: [] },
  }) as TunnelView;
const d = (project: string | null) => ({ project }) as DomainConfig;

test("items with and without a scope", () => {
  expect(nav_items_for(null).map((i) => i.id)).toEqual(["tunnels", "domains", "inspector", "settings"]);
  expect(nav_items_for("Shop").map((i) => [i.id, i.label])[0]).toEqual(["project", "Shop"]);
});

test("counts follow the scope", () => {
  const tunnels = [t("a", "running", { project: "Shop" }), t("b", "stopped", { project: "Shop" }), t("c", "running")];
  const domains = [d("Shop"), d(null), d(null)];
  expect(nav_counts(tunnels, domains, 5, null)).toEqual({ project: 6, tunnels: 2, domains: 3, inspector: 5, settings: 0 });
  expect(nav_counts(tunnels, domains, 2, "Shop")).toEqual({ project: 3, tunnels: 1, domains: 1, inspector: 2, settings: 0 });
});

test("99+", () => {
  expect(count_label(99)).toBe("99");
  expect(count_label(100)).toBe("99+");
  expect(count_label(150)).toBe("99+");
});

test("live urls: a quick tunnel without address is left out, a named one shows its hostname", () => {
  const list = [
    t("q", "running"),
    t("n", "running", { kind: "named", hostname: "app.example.com", token: "t" }),
    t("u", "running", {}, "https://x.trycloudflare.com"),
    t("s", "stopped", {}, "https://old.trycloudflare.com"),
  ];
  expect(live_urls(list, null)).toEqual([
    { id: "n", name: "n", url: "https://app.example.com" },
    { id: "u", name: "u", url: "https://x.trycloudflare.com" },
  ]);
});
