// @vitest-environment jsdom
import { afterEach, expect, test } from "vitest";
import { forget_bridge, type PageBridge } from "./bridge";
import { belongs, elsewhere, MadeTunnel, TunnelNotStarted, type Made, type TunnelWish } from "./made";
import type { TunnelConfig, TunnelView } from "../lib/types";
import { tunnel } from "../../e2e/fixtures";

const wish = (over: Partial<TunnelWish> = {}): TunnelWish => ({
  name: "shop",
  port: 3000,
  kind: { kind: "quick" },
  autostart: false,
  project: "Shop",
  start: true,
  ...over,
});

test.each([
  ["filing, to start", "file", wish(), "`shop` was made but not filed in `Shop` and did not start: no project called Shop"],
  ["filing, not to start", "file", wish({ start: false }), "`shop` was made but not filed in `Shop`: no project called Shop"],
  ["a change, to start", "change", wish(), "`shop` was made but did not start: no project called Shop"],
  ["a change, not to start", "change", wish({ start: false }), "`shop` was made but not changed: no project called Shop"],
  ["the start", "start", wish(), "`shop` was made but did not start: no project called Shop"],
] as const)("after %s the message says the tunnel exists and what did not happen", (_, step, w, message) => {
  expect(new TunnelNotStarted("id", "shop", step, w, "no project called Shop").message).toBe(message);
});

// A core in memory, as the page bridge reaches it: it keeps its tunnels, and
// a start finds a client only while `client` says so. A launch of a client
// sets `started_at`; one that finds none leaves it.
function fake_core() {
  const views: TunnelView[] = [];
  const core = { views, client: false, sent: [] as string[], clock: 0, made: 0 };
  const find = (id: unknown) => {
    const v = views.find((t) => t.config.id === id);
    if (!v) throw "tunnel not found";
    return v;
  };
  const invoke = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    core.sent.push(cmd);
    switch (cmd) {
      case "list_tunnels":
        return structuredClone(views);
      case "add_tunnel": {
        const id = `tunnel-${++core.made}`;
        const config: TunnelConfig = {
          id,
          name: args.name as string,
          port: args.port as number,
          kind: "quick",
          autostart: args.autostart as boolean,
          via_proxy: true,
          preserve_host: false,
          headers: [],
          basic_auth: [],
          inspect: true,
        };
        views.push({
          config,
          status: { id, state: "stopped", public_url: null, pid: null, started_at: null, restarts: 0, logs: [] },
        });
        return structuredClone(config);
      }
      case "update_tunnel": {
        const config = args.config as TunnelConfig;
        find(config.id).config = structuredClone(config);
        return null;
      }
      case "start_tunnel": {
        const v = find(args.id);
        if (!core.client) {
          v.status = { ...v.status, state: "error", message: "cloudflared not found" };
          throw "cloudflared not found";
        }
        v.status = { ...v.status, state: "starting", started_at: `2026-01-01T00:00:0${++core.clock}Z`, pid: 7 };
        delete v.status.message;
        return null;
      }
      case "stop_tunnel":
        find(args.id).status = { ...find(args.id).status, state: "stopped", pid: null };
        return null;
      case "remove_tunnel":
        views.splice(views.indexOf(find(args.id)), 1);
        return null;
      default:
        throw `no ${cmd}`;
    }
  };
  window.__bramblecot__ = { invoke } as unknown as PageBridge;
  forget_bridge();
  return { core, invoke };
}

afterEach(() => {
  delete window.__bramblecot__;
  forget_bridge();
});

// A quick tunnel as the core holds it.
const wish_config = tunnel({ id: "t1", name: "localhost:3000" }).config;

// The project a press asks for must be the one the first asked for,
// exactly: none (the Everything scope) is a project of its own.
test.each([
  { made: null, asked: null, goes_on: true },
  { made: "Shop", asked: "Shop", goes_on: true },
  { made: null, asked: "Shop", goes_on: false },
  { made: "Shop", asked: null, goes_on: false },
  { made: "Shop", asked: "Other", goes_on: false },
  { made: "Shop", asked: "shop", goes_on: false },
])("a tunnel made for $made belongs to a press for $asked: $goes_on", ({ made, asked, goes_on }) => {
  const record: Made = { config: { ...wish_config, project: made ?? undefined }, started_at: null, project: made };
  expect(belongs(record, asked)).toBe(goes_on);
});

// What a way says became of its tunnel once its claim has ended.
test.each([
  { what: "removed", config: null, state: null, says: "removed" },
  { what: "renamed", config: { name: "api" }, state: "error", says: "changed" },
  { what: "moved to a project", config: { project: "Shop" }, state: "error", says: "changed" },
  { what: "given another port", config: { port: 3001 }, state: "error", says: "changed" },
  { what: "renamed and stopped", config: { name: "api" }, state: "stopped", says: "changed" },
  { what: "stopped", config: {}, state: "stopped", says: "stopped" },
  { what: "started again and ended in error", config: {}, state: "error", says: null },
] as const)("a tunnel $what elsewhere: $says", ({ config, state, says }) => {
  const known: Made = { config: wish_config, started_at: null, project: null };
  const view =
    config === null || state === null
      ? undefined
      : tunnel({ ...wish_config, ...config }, { state, started_at: "2026-01-01T00:00:01Z" });
  expect(elsewhere(known, view)).toBe(says);
});

// A first press whose start failed leaves the tunnel the way's; what
// happens to it elsewhere decides whether the next press goes on with it.
test.each([
  { elsewhere: "nothing", first: null, then: { project: null }, goes_on: true },
  { elsewhere: "started and stopped", first: null, then: { project: null }, goes_on: false },
  { elsewhere: "its port changed", first: null, then: { project: null }, goes_on: false },
  { elsewhere: "filed in a project", first: null, then: { project: null }, goes_on: false },
  { elsewhere: "removed", first: null, then: { project: null }, goes_on: false },
  { elsewhere: "nothing, the press in another project", first: null, then: { project: "Other" }, goes_on: false },
  { elsewhere: "nothing, both presses in Shop", first: "Shop", then: { project: "Shop" }, goes_on: true },
  { elsewhere: "nothing, the press for no project", first: "Shop", then: { project: null }, goes_on: false },
  { elsewhere: "nothing, the press in another project", first: "Shop", then: { project: "Other" }, goes_on: false },
])("a press after $elsewhere ($first first) goes on with the tunnel made: $goes_on", async ({ elsewhere, first, then, goes_on }) => {
  const { core, invoke } = fake_core();
  const slot = new MadeTunnel();
  const share = (port: number, project: string | null) =>
    slot.make(wish({ name: `localhost:${port}`, port, project }));
  await expect(share(3000, first)).rejects.toThrow("`localhost:3000` was made but did not start: cloudflared not found");
  const id = core.views[0].config.id;
  core.client = true;
  if (elsewhere === "started and stopped") {
    await invoke("start_tunnel", { id });
    await invoke("stop_tunnel", { id });
  } else if (elsewhere === "its port changed") {
    await invoke("update_tunnel", { config: { ...core.views[0].config, port: 3001 } });
  } else if (elsewhere === "filed in a project") {
    await invoke("update_tunnel", { config: { ...core.views[0].config, project: "Else" } });
  } else if (elsewhere === "removed") {
    await invoke("remove_tunnel", { id });
  }
  const before = structuredClone(core.views);

  const now = await share(5000, then.project);
  const adds = core.sent.filter((c) => c === "add_tunnel").length;
  if (goes_on) {
    expect(adds).toBe(1);
    expect(now.config.id).toBe(id);
    expect(core.views.map((v) => [v.config.name, v.config.port, v.status.state])).toEqual([
      ["localhost:5000", 5000, "starting"],
    ]);
  } else {
    // A new one, started; the one made is left exactly as it was.
    expect(adds).toBe(2);
    expect(now.config.id).not.toBe(id);
    expect(core.views.slice(0, before.length)).toEqual(before);
    expect(core.views.slice(before.length).map((v) => [v.config.name, v.config.project, v.status.state])).toEqual([
      ["localhost:5000", then.project ?? undefined, "starting"],
    ]);
  }
  // Started, the tunnel is the way's no more.
  expect(slot.snapshot().made).toBeNull();
});

// A press while one is under way makes nothing more, whether the first
// press starts its tunnel or not: it answers as the first does.
test.each([
  { client: false },
  { client: true },
])("two presses at once, the client found: $client, make one tunnel", async ({ client }) => {
  const { core } = fake_core();
  core.client = client;
  const slot = new MadeTunnel();
  const presses = [slot.make(wish({ project: null })), slot.make(wish({ name: "other", port: 5000, project: null }))];
  const [a, b] = await Promise.allSettled(presses);
  expect(core.sent.filter((c) => c === "add_tunnel")).toHaveLength(1);
  expect(core.views.map((v) => [v.config.name, v.config.port])).toEqual([["shop", 3000]]);
  expect(b).toEqual(a);
  // Once it has ended, a press is a press again.
  core.client = true;
  await slot.make(wish({ name: "again", port: 4000, project: null }));
  expect(core.views.map((v) => v.config.name)).toEqual(client ? ["shop", "again"] : ["again"]);
});
