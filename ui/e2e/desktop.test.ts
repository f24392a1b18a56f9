// The page against a real core: the desktop program of a test build runs
// without a window behind its test bridge, on a temporary data directory,
// hosts file and high ports, and Chromium opens the page it serves.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { spawn, type ChildProcess } from "node:child_process";
import { createServer, request, type Server } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, openSync, closeSync } from "node:fs";
import { createServer as netServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { launch, screenshot, watch_faults, type Browser } from "./harness";

const DESKTOP = process.env.BRAMBLECOT_DESKTOP;

function free_port(): Promise<number> {
  return new Promise((ok, fail) => {
    const s = netServer();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const a = s.address();
      s.close(() => ok(typeof a === "object" && a ? a.port : 0));
    });
  });
}

async function wait_until<T>(what: string, probe: () => T | undefined | null | false, ms = 60000): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const v = probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

describe.skipIf(!DESKTOP)("against the desktop program", () => {
  let root: string;
  let proc: ChildProcess;
  let bridge: { port: number; token: string };
  let httpPort: number;
  let httpsPort: number;
  let upstream: Server;
  let upstreamPort: number;
  let browser: Browser;
  const log = () => (root && existsSync(join(root, "desktop.log")) ? readFileSync(join(root, "desktop.log"), "utf8") : "");

  async function invoke(cmd: string, args: object = {}): Promise<unknown> {
    const res = await fetch(`http://127.0.0.1:${bridge.port}/invoke`, {
      method: "POST",
      headers: { authorization: `Bearer ${bridge.token}`, "content-type": "application/json" },
      body: JSON.stringify({ cmd, args }),
    });
    const answer = (await res.json()) as { ok: boolean; value?: unknown; error?: string };
    if (!answer.ok) throw new Error(`${cmd}: ${answer.error}`);
    return answer.value;
  }

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), "bc-ui-desktop-"));
    const data = join(root, "xdg", "bramblecot");
    mkdirSync(data, { recursive: true, mode: 0o700 });
    mkdirSync(join(root, "home"));
    mkdirSync(join(root, "config"));
    mkdirSync(join(root, "run"), { mode: 0o700 });
    writeFileSync(join(root, "hosts"), "127.0.0.1 localhost\n");
    httpPort = await free_port();
    httpsPort = await free_port();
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
          },
        },
        null,
        2,
      ),
    );
    upstream = createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(`hello from ${req.url}`);
    });
    await new Promise<void>((ok) => upstream.listen(0, "127.0.0.1", () => ok()));
    const a = upstream.address();
    upstreamPort = typeof a === "object" && a ? a.port : 0;

    const out = openSync(join(root, "desktop.log"), "a");
    proc = spawn(DESKTOP!, [], {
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
      },
    });
    closeSync(out);
    const file = join(root, "bridge.json");
    await wait_until("the test bridge", () => {
      if (proc.exitCode !== null) throw new Error(`the desktop program exited with ${proc.exitCode}:\n${log()}`);
      return existsSync(file) && readFileSync(file, "utf8").includes("token");
    });
    bridge = JSON.parse(readFileSync(file, "utf8"));
    browser = await launch();
  }, 120000);

  afterAll(async () => {
    await browser?.close();
    if (proc && proc.exitCode === null) {
      proc.kill("SIGTERM");
      await wait_until("the desktop program to exit", () => proc.exitCode !== null || proc.signalCode !== null, 20000).catch(
        () => proc.kill("SIGKILL"),
      );
    }
    upstream?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  async function open(): Promise<{ page: Page; faults: string[] }> {
    const page = await browser.newPage();
    const faults = watch_faults(page);
    page.setDefaultTimeout(15000);
    await page.goto(`http://127.0.0.1:${bridge.port}/#bridge=${bridge.token}`);
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    return { page, faults };
  }

  test("the frame shows the real proxy's addresses", async () => {
    const { page, faults } = await open();
    const line = page.locator(".status-row").first();
    await expect.poll(() => line.textContent(), { timeout: 20000 }).toBe(`Addresseshttp ${httpPort} · https ${httpsPort}`);
    expect(await line.getAttribute("data-tone")).toBe("ok");
    await screenshot(page, "desktop-frame-1180x760");
    expect(faults).toEqual([]);
    await page.close();
  });

  test("a project made in the page gets a domain that answers through the proxy", async () => {
    const { page, faults } = await open();
    // No project yet: the scope picker is hidden; make the first one through the commands, then
    // the second through the picker's own sheet.
    await invoke("create_project", { name: "Blog" });
    await page.reload();
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    await page.selectOption("#scope-select", { label: "New project…" });
    const sheet = page.getByRole("dialog", { name: "New project" });
    await sheet.getByPlaceholder("Shop").fill("Shop");
    await sheet.getByRole("button", { name: "Create" }).click();
    await page.getByRole("heading", { level: 1, name: "Shop" }).waitFor();
    await page.getByText("Nothing in this project yet").waitFor();

    const added = (await invoke("add_domain", { host: "shop.local", target: String(upstreamPort) })) as Record<string, unknown>;
    await invoke("update_domain", { config: { ...added, project: "Shop" } });
    const row = page.locator(".address-row");
    await expect.poll(() => row.locator(".url-link").textContent(), { timeout: 20000 }).toBe(
      `https://shop.local:${httpsPort}`,
    );
    expect(await row.locator(".address-main").textContent()).toContain(`→ http://localhost:${upstreamPort}`);

    const body = await new Promise<string>((ok, fail) => {
      const req = request(
        { host: "127.0.0.1", port: httpPort, path: "/hello?x=1", headers: { host: "shop.local" } },
        (res) => {
          let s = "";
          res.on("data", (c) => (s += c));
          res.on("end", () => ok(`${res.statusCode} ${s}`));
        },
      );
      req.on("error", fail);
      req.end();
    });
    expect(body).toBe("200 hello from /hello?x=1");
    await expect.poll(() => page.locator(".recent-row .recent-path").allTextContents(), { timeout: 20000 }).toEqual([
      "/hello?x=1",
    ]);
    await screenshot(page, "desktop-project-1180x760");
    expect(faults).toEqual([]);
    await page.close();
  });
});
