// The page against a real core: the desktop test program runs without a
// window behind its test bridge, on a temporary data directory,
// hosts file and high ports, and Chromium opens the page it serves.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { createServer, request, type Server } from "node:http";
import type { Page } from "playwright-core";
import { DESKTOP, start_desktop, type DesktopHost } from "./desktop_host";
import { launch, screenshot, type Browser } from "./harness";

describe.skipIf(!DESKTOP)("against the desktop program", () => {
  let host: DesktopHost;
  let httpPort: number;
  let httpsPort: number;
  let upstream: Server;
  let upstreamPort: number;
  let browser: Browser;
  const invoke = (cmd: string, args: object = {}) => host.invoke(cmd, args);

  beforeAll(async () => {
    upstream = createServer((req, res) => {
      res.writeHead(200, { "content-type": "text/plain" });
      res.end(`hello from ${req.url}`);
    });
    await new Promise<void>((ok) => upstream.listen(0, "127.0.0.1", () => ok()));
    const a = upstream.address();
    upstreamPort = typeof a === "object" && a ? a.port : 0;
    host = await start_desktop();
    ({ httpPort, httpsPort } = host);
    browser = await launch();
  }, 120000);

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    upstream?.close();
  });

  const open = (): Promise<{ page: Page; faults: string[] }> => host.open(browser);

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
