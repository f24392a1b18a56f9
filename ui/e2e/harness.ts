// Browser test harness: the built page served with the program's policy, a
// fresh Debian Chromium per file, and a mock of the shell's page bridge that
// records calls, fails on request, holds calls pending and sends events.
import { createReadStream, existsSync, mkdirSync, mkdtempSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type Locator, type Page } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { CONTENT_SECURITY_POLICY } from "../csp";

export const DIST = resolve(__dirname, "../dist");
// Screenshots are kept as test artefacts under the build tree.
export const ARTEFACTS = resolve(process.env.BRAMBLECOT_UI_ARTEFACTS ?? resolve(__dirname, "../../build/ui-artefacts"));

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".webp": "image/webp",
  ".woff": "font/woff",
  ".woff2": "font/woff2",
};

export function serve_dist(root = DIST): Promise<{ server: Server; url: string }> {
  if (!existsSync(join(root, "index.html"))) throw new Error(`no built page in ${root}: run npm run build`);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(root, path === "/" ? "index.html" : path);
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {
      "content-type": TYPES[extname(file)] ?? "application/octet-stream",
      "content-security-policy": CONTENT_SECURITY_POLICY,
    });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () => {
      const a = server.address();
      ok({ server, url: `http://localhost:${typeof a === "object" && a ? a.port : 0}/` });
    }),
  );
}

// Builds the widget bench page (e2e/widgets) into a temporary folder.
export async function build_bench(): Promise<string> {
  const { build } = await import("vite");
  const react = (await import("@vitejs/plugin-react")).default;
  const outDir = mkdtempSync(join(tmpdir(), "bc-ui-bench-"));
  await build({
    configFile: false,
    logLevel: "error",
    root: resolve(__dirname, "widgets"),
    publicDir: resolve(__dirname, "../public"),
    base: "/",
    plugins: [react()],
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0 },
  });
  return outDir;
}

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface Browser {
  // Every page gets a context of its own (its own storage and clock).
  newPage(viewport?: { width: number; height: number }): Promise<Page>;
  close(): Promise<void>;
}

export async function launch(viewport = { width: 1180, height: 760 }): Promise<Browser> {
  // Playwright gives the browser a fresh temporary profile of its own.
  const browser = await chromium.launch({
    executablePath: process.env.BRAMBLECOT_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    async newPage(size = viewport) {
      const context = await browser.newContext({ viewport: size });
      const page = await context.newPage();
      page.on("close", () => void context.close().catch(() => {}));
      return page;
    },
    async close() {
      await browser.close();
    },
  };
}

// Faults the page must never produce: script errors and policy violations.
export function watch_faults(page: Page): string[] {
  const faults: string[] = [];
  page.on("pageerror", (e) => faults.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") faults.push(`console: ${m.text()}`);
  });
  return faults;
}

export type Answers = Record<string, unknown>;

// Runs in the page before its own scripts: the shell's bridge, as a recorder.
function mockHost(answers: Answers) {
  type Pending = { cmd: string; args: unknown; resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const clone = (v: unknown) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const mock = {
    answers: answers as Record<string, unknown>,
    calls: [] as { cmd: string; args: unknown }[],
    failures: {} as Record<string, string[]>,
    held: new Set<string>(),
    pending: [] as Pending[],
    listeners: {} as Record<string, Set<(p: unknown) => void>>,
    fail(cmd: string, text: string) {
      (this.failures[cmd] ??= []).push(text);
    },
    hold(cmd: string) {
      this.held.add(cmd);
    },
    release(cmd: string, value?: unknown) {
      this.held.delete(cmd);
      const now = this.pending.filter((p) => p.cmd === cmd);
      this.pending = this.pending.filter((p) => p.cmd !== cmd);
      for (const p of now) p.resolve(clone(value !== undefined ? value : this.answers[cmd]));
    },
    emit(event: string, payload: unknown) {
      for (const h of [...(this.listeners[event] ?? [])]) h(clone(payload));
    },
    count(cmd: string) {
      return this.calls.filter((c) => c.cmd === cmd).length;
    },
  };
  (window as unknown as { __mock: typeof mock }).__mock = mock;
  (window as unknown as { __bramblecot__: unknown }).__bramblecot__ = {
    invoke(cmd: string, args: unknown) {
      mock.calls.push({ cmd, args: clone(args) });
      const failure = mock.failures[cmd]?.shift();
      if (failure !== undefined) return Promise.reject(failure);
      if (mock.held.has(cmd)) return new Promise((resolve, reject) => mock.pending.push({ cmd, args, resolve, reject }));
      if (cmd in mock.answers) return Promise.resolve(clone(mock.answers[cmd]));
      if (cmd.startsWith("shell:")) return Promise.resolve(cmd === "shell:window.is_maximized" ? false : null);
      return Promise.reject(`Command ${cmd} not found`);
    },
    listen(event: string, handler: (p: unknown) => void) {
      (mock.listeners[event] ??= new Set()).add(handler);
      return Promise.resolve(() => mock.listeners[event]?.delete(handler));
    },
  };
}

export async function open_with_mock(
  browser: Browser,
  url: string,
  answers: Answers,
  options: { clock?: boolean } = {},
): Promise<{ page: Page; faults: string[] }> {
  const page = await browser.newPage();
  const faults = watch_faults(page);
  // A step that waits longer than this names itself instead of timing the test out.
  page.setDefaultTimeout(20000);
  if (options.clock) await page.clock.install();
  await page.addInitScript(mockHost, answers);
  await page.goto(url);
  return { page, faults };
}

export async function calls(page: Page, cmd?: string): Promise<{ cmd: string; args: any }[]> {
  return page.evaluate((c) => {
    const all = (window as any).__mock.calls as { cmd: string; args: unknown }[];
    return c ? all.filter((x) => x.cmd === c) : all;
  }, cmd);
}

// Waits until the page listens for an event (listeners register in effects,
// a moment after the first paint).
export async function listening(page: Page, event = "core-event"): Promise<void> {
  for (let i = 0; ; i++) {
    const n = await page.evaluate((e) => (window as any).__mock.listeners[e]?.size ?? 0, event);
    if (n > 0) return;
    if (i > 400) throw new Error(`nobody listens for ${event}`);
    await new Promise((ok) => setTimeout(ok, 25));
  }
}

// Sends page events, all in one go, once the page listens.
export async function emit(page: Page, payload: unknown, event = "core-event", times = 1): Promise<void> {
  await listening(page, event);
  await page.evaluate(
    ([e, p, n]) => {
      for (let i = 0; i < (n as number); i++) (window as any).__mock.emit(e, p);
    },
    [event, payload, times] as const,
  );
}

export async function set_answer(page: Page, cmd: string, value: unknown): Promise<void> {
  await page.evaluate(([c, v]) => ((window as any).__mock.answers[c as string] = v), [cmd, value] as const);
}

export async function fail_once(page: Page, cmd: string, text: string): Promise<void> {
  await page.evaluate(([c, t]) => (window as any).__mock.fail(c, t), [cmd, text] as const);
}

// Where a message stands against what its sheet's scroll area shows.
export const in_view = (message: Locator) =>
  message.evaluate((e) => {
    const area = e.closest(".sheet-body")!;
    const box = area.getBoundingClientRect();
    const top = box.top + area.clientTop;
    const left = box.left + area.clientLeft;
    const view = { top, bottom: top + area.clientHeight, left, right: left + area.clientWidth };
    const r = e.getBoundingClientRect();
    const inside = r.height > 0 && r.top >= view.top && r.bottom <= view.bottom && r.left >= view.left && r.right <= view.right;
    return inside ? "in view" : `message at ${r.top}..${r.bottom}, the sheet shows ${view.top}..${view.bottom}`;
  });

// A button of the sidebar's sections, by its name.
export const nav = (page: Page, name: RegExp) =>
  page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name });

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(ARTEFACTS, { recursive: true });
  const path = join(ARTEFACTS, `${name}.png`);
  // Transitions are finished first, so a picture shows the state, not the way there.
  await page.screenshot({ path, animations: "disabled" });
  return path;
}

// One built page served and one browser for a test file.
export function page_server(root?: () => Promise<string>): { url: string; browser: Browser } {
  const it = { url: "", browser: undefined as unknown as Browser };
  let server: Server | undefined;
  beforeAll(async () => {
    ({ server, url: it.url } = await serve_dist(root ? await root() : DIST));
    it.browser = await launch();
  });
  afterAll(async () => {
    await it.browser?.close();
    server?.close();
  });
  return it;
}
