// The desktop test program (bramblecot-desktop-test), run without a window
// behind its test bridge on a temporary data directory, hosts file and high ports, for the
// browser tests that drive the page against a real core.
import { spawn, type ChildProcess } from "node:child_process";
import {
  chmodSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { createServer as netServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { launch, watch_faults, type Browser } from "./harness";
import type { TunnelView } from "../src/lib/types";

// CTest names the program when it was built; without it these tests skip.
export const DESKTOP = process.env.BRAMBLECOT_DESKTOP;

export function free_port(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = netServer();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      s.close(() => ok(typeof a === "object" && a ? a.port : 0));
    });
  });
}

export async function wait_until<T>(
  what: string,
  probe: () => T | undefined | null | false | Promise<T | undefined | null | false>,
  ms = 60000,
): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

export interface DesktopHost {
  bridge: { port: number; token: string };
  httpPort: number;
  httpsPort: number;
  log(): string;
  // One page command through the bridge; its error text becomes a failure.
  invoke(cmd: string, args?: object): Promise<unknown>;
  // One request to the program's local HTTP API, as another program on
  // this machine sends it (the token from daemon.json); an answer that is
  // not 200 becomes a failure with its text.
  api(method: string, path: string, body?: unknown): Promise<unknown>;
  // The shell facilities the page used, in order (clipboard writes, openers…).
  shell_calls(): Promise<{ cmd: string; args: Record<string, unknown> }[]>;
  // The page the program serves, opened through the bridge; it waits for the
  // main layout unless told it shows something else (the first-run tour),
  // in a window of the browser's size unless given one. `before` is run on
  // the page before it is loaded.
  open(
    browser: Browser,
    options?: {
      layout?: boolean;
      size?: { width: number; height: number };
      before?: (page: Page) => Promise<void>;
    },
  ): Promise<{ page: Page; faults: string[] }>;
  stop(): Promise<void>;
}

// `settings` replaces members of the stored settings (a first run is
// { onboarded: false }); `env` replaces variables of the program's
// environment (a PATH without the tunnel client, say).
export async function start_desktop(
  settings: Record<string, unknown> = {},
  env: Record<string, string> = {},
): Promise<DesktopHost> {
  const root = mkdtempSync(join(tmpdir(), "bc-ui-desktop-"));
  const data = join(root, "xdg", "bramblecot");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  mkdirSync(join(root, "home"));
  mkdirSync(join(root, "config"));
  mkdirSync(join(root, "run"), { mode: 0o700 });
  writeFileSync(join(root, "hosts"), "127.0.0.1 localhost\n");
  const httpPort = await free_port();
  const httpsPort = await free_port();
  writeFileSync(
    join(data, "config.json"),
    JSON.stringify(
      {
        tunnels: [],
        domains: [],
        projects: [],
        links: [],
        settings: {
          http_port: httpPort,
          https_port: httpsPort,
          proxy_enabled: true,
          cloudflared_path: null,
          ports_redirected: false,
          onboarded: true,
          ...settings,
        },
      },
      null,
      2,
    ),
  );
  const logFile = join(root, "desktop.log");
  const log = () => (existsSync(logFile) ? readFileSync(logFile, "utf8") : "");
  const out = openSync(logFile, "a");
  const proc: ChildProcess = spawn(DESKTOP!, [], {
    cwd: root,
    stdio: ["ignore", out, out],
    env: {
      PATH: process.env.PATH ?? "/usr/bin:/bin",
      HOME: join(root, "home"),
      XDG_DATA_HOME: join(root, "xdg"),
      XDG_CONFIG_HOME: join(root, "config"),
      XDG_RUNTIME_DIR: join(root, "run"),
      BRAMBLECOT_HOSTS_FILE: join(root, "hosts"),
      BRAMBLECOT_TEST_BRIDGE: join(root, "bridge.json"),
      NO_COLOR: "1",
      // The sanitizers' settings of a `make sanitize` run, so that their
      // reports reach its folder.
      ...Object.fromEntries(Object.entries(process.env).filter(([k]) => /^(A|UB|L|T)SAN_OPTIONS$/.test(k))),
      ...env,
    },
  });
  closeSync(out);
  const file = join(root, "bridge.json");
  await wait_until("the test bridge", () => {
    if (proc.exitCode !== null) throw new Error(`the desktop program exited with ${proc.exitCode}:\n${log()}`);
    return existsSync(file) && readFileSync(file, "utf8").includes("token");
  });
  const bridge = JSON.parse(readFileSync(file, "utf8")) as { port: number; token: string };
  const auth = { authorization: `Bearer ${bridge.token}` };

  const host: DesktopHost = {
    bridge,
    httpPort,
    httpsPort,
    log,
    async invoke(cmd, args = {}) {
      const res = await fetch(`http://127.0.0.1:${bridge.port}/invoke`, {
        method: "POST",
        headers: { ...auth, "content-type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
      const answer = (await res.json()) as { ok: boolean; value?: unknown; error?: string };
      if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
      return answer.value;
    },
    async api(method, path, body) {
      const daemon = join(data, "daemon.json");
      const { port, token } = await wait_until("the local API", () =>
        existsSync(daemon) ? (JSON.parse(readFileSync(daemon, "utf8")) as { port: number; token: string }) : null,
      );
      const res = await fetch(`http://127.0.0.1:${port}${path}`, {
        method,
        headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const text = await res.text();
      if (res.status !== 200) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return JSON.parse(text);
    },
    async shell_calls() {
      const res = await fetch(`http://127.0.0.1:${bridge.port}/shell-calls`, { headers: auth });
      return (await res.json()) as { cmd: string; args: Record<string, unknown> }[];
    },
    async open(browser, { layout = true, size, before } = {}) {
      const page = await browser.newPage(size);
      const faults = watch_faults(page);
      page.setDefaultTimeout(15000);
      await before?.(page);
      await page.goto(`http://127.0.0.1:${bridge.port}/#bridge=${bridge.token}`);
      if (layout) await page.getByRole("navigation", { name: "Sections" }).waitFor();
      return { page, faults };
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        await wait_until("the desktop program to exit", () => proc.exitCode !== null || proc.signalCode !== null, 20000).catch(
          () => proc.kill("SIGKILL"),
        );
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
  return host;
}

// A desktop program started as start_desktop does, once its proxy serves.
export async function start_serving_desktop(
  settings: Record<string, unknown> = {},
  env: Record<string, string> = {},
): Promise<DesktopHost> {
  const host = await start_desktop(settings, env);
  await wait_until("the proxy", async () => ((await host.invoke("proxy_status")) as { running: boolean }).running);
  return host;
}

// The stand-in tunnel client; CTest names it where it was built.
export const FAKE = process.env.FAKE_CLOUDFLARED;

// A core whose tunnel client path leads to `client`, where the test puts a
// working client (one that starts and stays up without going online) or
// takes it away.
export function with_client(settings: Record<string, unknown> = {}) {
  const dir = mkdtempSync(join(tmpdir(), "bc-ui-client-"));
  const client = join(dir, "cloudflared");
  const it = {
    host: undefined as unknown as DesktopHost,
    client,
    async start() {
      it.host = await start_desktop(
        { cloudflared_path: client, ...settings },
        // It prints its address and stays in "starting": no registration,
        // so no look-up of the address on the Internet.
        { FAKE_CLOUDFLARED_MODE: "no-registration" },
      );
    },
    put() {
      copyFileSync(FAKE!, client);
      chmodSync(client, 0o755);
    },
    take() {
      rmSync(client, { force: true });
    },
    async stop() {
      await it.host?.stop();
      rmSync(dir, { recursive: true, force: true });
    },
    // No client, no tunnel and no project, as at the start.
    async clear() {
      it.take();
      for (const t of await it.tunnels()) await it.host.api("DELETE", `/v1/tunnels/${t.config.id}`);
      for (const p of (await it.host.invoke("list_projects")) as { name: string }[]) {
        await it.host.invoke("delete_project", { name: p.name });
      }
    },
    tunnels: async () => (await it.host.api("GET", "/v1/tunnels")) as TunnelView[],
    view: async (id: string) => (await it.tunnels()).find((t) => t.config.id === id),
    // Started elsewhere: through the local API, the client found, until
    // the core holds it under way.
    async start_elsewhere(id: string) {
      await it.host.api("POST", `/v1/tunnels/${id}/start`);
      await wait_until("the tunnel under way", async () => ["starting", "running"].includes((await it.view(id))!.status.state));
    },
    async stop_elsewhere(id: string) {
      await it.host.api("POST", `/v1/tunnels/${id}/stop`);
      await wait_until("the tunnel stopped", async () => (await it.view(id))!.status.state === "stopped");
    },
  };
  return it;
}

// The core of the suite that calls this, with_client's, started with a
// browser before its tests and stopped after them.
export function suite_core(settings: Record<string, unknown> = {}) {
  const core = with_client(settings);
  let opened: Browser | undefined;
  beforeAll(async () => {
    await core.start();
    opened = await launch();
  }, 120000);
  afterAll(async () => {
    await opened?.close();
    await core.stop();
  });
  return { core, browser: () => opened! };
}

// What a press must leave as it is of a tunnel: its config and its state.
export const as_is = (v: TunnelView | undefined) =>
  v && { config: v.config, state: v.status.state, message: v.status.message ?? null, started_at: v.status.started_at };

// Runs in the page before its own scripts: the commands named are held on
// their way to the core until the test lets them go (and any later ones
// pass), so that a press stays under way for as long as a test needs; every
// command is counted as the page sends it.
function holder(cmds: string[]) {
  const w = window as unknown as { fetch: typeof fetch; __held: unknown };
  const real = w.fetch.bind(window);
  let release = () => {};
  const released = new Promise<void>((ok) => (release = ok));
  const sent: Record<string, number> = {};
  w.__held = { sent, release };
  w.fetch = async (input, init) => {
    if (input === "/invoke" && typeof init?.body === "string") {
      const { cmd } = JSON.parse(init.body) as { cmd: string };
      sent[cmd] = (sent[cmd] ?? 0) + 1;
      if (cmds.includes(cmd)) await released;
    }
    return real(input, init);
  };
}

type Held = { __held: { sent: Record<string, number>; release: () => void } };

// The page's commands `cmds` held until `release`; `sent` counts those of a
// name that the page has sent so far.
export function holding(...cmds: string[]) {
  return {
    before: async (page: Page) => {
      await page.addInitScript(holder, cmds);
    },
    sent: (page: Page, cmd: string) => page.evaluate((c) => (window as unknown as Held).__held.sent[c] ?? 0, cmd),
    release: (page: Page) => page.evaluate(() => (window as unknown as Held).__held.release()),
  };
}
