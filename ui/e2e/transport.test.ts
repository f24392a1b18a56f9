// The page's test-bridge transport against a stand-in for the program's test
// bridge that keeps to its protocol (token, exact Host, /invoke, /events).
import { afterAll, beforeAll, expect, test } from "vitest";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { readFileSync, existsSync, statSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import { CONTENT_SECURITY_POLICY } from "../csp";
import { DIST, launch, watch_faults, type Browser } from "./harness";
import { desktop, tunnel } from "./fixtures";

const TOKEN = "ab".repeat(32);
let server: Server;
let port = 0;
let browser: Browser;
const invoked: { cmd: string; args: unknown; auth: string | undefined }[] = [];
const streams = new Set<ServerResponse>();
const answers: Record<string, unknown> = desktop({
  list_tunnels: [tunnel({ name: "web" }, { state: "running", public_url: "https://calm-fox.trycloudflare.com" })],
});

function body(req: IncomingMessage): Promise<string> {
  return new Promise((ok) => {
    let s = "";
    req.on("data", (c) => (s += c));
    req.on("end", () => ok(s));
  });
}

beforeAll(async () => {
  server = createServer(async (req, res) => {
    if (req.headers.host !== `127.0.0.1:${port}`) return void res.writeHead(403).end();
    const path = new URL(req.url ?? "/", "http://x").pathname;
    const authed = req.headers.authorization === `Bearer ${TOKEN}`;
    if (path === "/invoke" && req.method === "POST") {
      if (!authed) return void res.writeHead(401, { "content-type": "application/json" }).end('{"error":"unauthorized"}');
      const { cmd, args } = JSON.parse(await body(req));
      invoked.push({ cmd, args, auth: req.headers.authorization });
      const answer =
        cmd in answers || cmd.startsWith("shell:")
          ? { ok: true, value: answers[cmd] ?? (cmd === "shell:window.is_maximized" ? false : null) }
          : { ok: false, error: `Command ${cmd} not found` };
      return void res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(answer));
    }
    if (path === "/events") {
      if (!authed) return void res.writeHead(401).end();
      res.writeHead(200, { "content-type": "text/event-stream" });
      res.write(": ping\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }
    const file = join(DIST, normalize(path === "/" ? "/index.html" : path));
    if (!file.startsWith(DIST) || !existsSync(file) || !statSync(file).isFile()) return void res.writeHead(404).end();
    const type = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" }[extname(file)];
    res.writeHead(200, { "content-type": type ?? "application/octet-stream", "content-security-policy": CONTENT_SECURITY_POLICY });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", () => ok()));
  const a = server.address();
  port = typeof a === "object" && a ? a.port : 0;
  browser = await launch();
});
afterAll(async () => {
  for (const s of streams) s.end();
  await browser?.close();
  server?.close();
});

function send(event: string, payload: unknown, split = false): void {
  const text = `event: ${event}\ndata: ${JSON.stringify(payload)}\n\n`;
  for (const s of streams) {
    if (!split) s.write(text);
    else {
      // A block may arrive in pieces.
      s.write(text.slice(0, 9));
      setTimeout(() => s.write(text.slice(9)), 50);
    }
  }
}

test("commands carry the token, events arrive, the token leaves the address and survives a reload", async () => {
  const page = await browser.newPage();
  const faults = watch_faults(page);
  page.setDefaultTimeout(20000);
  await page.goto(`http://127.0.0.1:${port}/#bridge=${TOKEN}`);
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  expect(await page.evaluate(() => location.href)).toBe(`http://127.0.0.1:${port}/`);
  expect(invoked.length).toBeGreaterThan(0);
  expect(invoked.every((c) => c.auth === `Bearer ${TOKEN}`)).toBe(true);
  expect(invoked.find((c) => c.cmd === "list_tunnels")?.args).toEqual({});

  await expect.poll(() => streams.size).toBeGreaterThan(0);
  const before = invoked.filter((c) => c.cmd === "proxy_status").length;
  send("core-event", { type: "proxy_changed" }, true);
  await expect.poll(() => invoked.filter((c) => c.cmd === "proxy_status").length).toBe(before + 1);

  send("core-event", { type: "projects_reloaded", files: 1, errors: ["bad file"] });
  await expect.poll(() => page.getByRole("status").textContent()).toBe("bad file");

  await page.locator('.live-url[title="Copy https://calm-fox.trycloudflare.com"]').click();
  await expect.poll(() => invoked.filter((c) => c.cmd === "shell:clipboard.write_text").map((c) => c.args)).toEqual([
    { text: "https://calm-fox.trycloudflare.com" },
  ]);

  await page.reload();
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  expect(invoked.slice(-3).every((c) => c.auth === `Bearer ${TOKEN}`)).toBe(true);
  expect(faults).toEqual([]);
  await page.close();
});

test("without a token every command fails and the page shows its main layout", async () => {
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  const n = invoked.length;
  await page.goto(`http://127.0.0.1:${port}/`);
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  expect(await page.locator(".status-row").first().textContent()).toBe("Addressesnot running");
  expect(invoked.length).toBe(n);
  await page.close();
});
