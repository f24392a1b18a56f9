// Every page at the window's first size and at its minimum size, against a
// real core (the desktop test program's test bridge), with recorded
// exchanges: the Requests page fills the window's height without scrolling
// itself (its panes scroll), a Segmented gives its items equal widths, the
// rows' status chips have the chip's size, and a Save held back by a port
// that is not a number says so; nothing is cut or broken inside a word (the
// search field's placeholder, the Addresses card, header names). Screenshots
// of each page at each size are kept to be looked at.
import { execFile } from "node:child_process";
import { createServer, type Server } from "node:http";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { DESKTOP, start_serving_desktop, wait_until, type DesktopHost } from "./desktop_host";
import { launch, screenshot, type Browser } from "./harness";

const run = promisify(execFile);

const SIZES = [
  { width: 960, height: 600 },
  { width: 1180, height: 760 },
];

const PAGES: { nav: RegExp; heading: string; name: string }[] = [
  { nav: /Public URLs/, heading: "Public URLs", name: "public-urls" },
  { nav: /Local domains/, heading: "Local domains", name: "local-domains" },
  { nav: /Requests/, heading: "Requests", name: "requests" },
  { nav: /Settings/, heading: "Settings", name: "settings" },
];

// How far an element's content reaches past its box; 0 when it does not scroll.
const overflow = (page: Page, selector: string) =>
  page.locator(selector).evaluate((e) => e.scrollHeight - e.clientHeight);

describe.skipIf(!DESKTOP)("the pages at the window's sizes", () => {
  let host: DesktopHost;
  let upstream: Server;
  let browser: Browser;

  beforeAll(async () => {
    upstream = createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        const body = JSON.stringify({ path: req.url, items: Array.from({ length: 40 }, (_, i) => ({ i, name: `item ${i}` })) });
        res.writeHead(req.url?.startsWith("/missing") ? 404 : 200, {
          "content-type": "application/json",
          "Content-Length": Buffer.byteLength(body),
          "Strict-Transport-Security": "max-age=63072000; includeSubDomains; preload",
        });
        res.end(body);
      });
    });
    await new Promise<void>((ok) => upstream.listen(0, "127.0.0.1", () => ok()));
    const port = (upstream.address() as { port: number }).port;
    host = await start_serving_desktop();
    await host.invoke("add_domain", { host: "shop", target: String(port) });
    // Enough exchanges that the list is longer than its pane.
    for (let i = 0; i < 30; i++) {
      const path = i % 7 === 3 ? `/missing/${i}` : `/api/orders/${i}?expand=items`;
      await run("curl", ["-sS", "-o", "/dev/null", "--max-time", "20", "--resolve", `shop.local:${host.httpPort}:127.0.0.1`,
        `http://shop.local:${host.httpPort}${path}`]);
    }
    // A long name widens the domain filter, which leaves the search field
    // the least room.
    await host.invoke("add_domain", { host: "storefront-preview-eu.test", target: String(port) });
    await run("curl", ["-sS", "-o", "/dev/null", "--max-time", "20", "--resolve",
      `storefront-preview-eu.test:${host.httpPort}:127.0.0.1`, `http://storefront-preview-eu.test:${host.httpPort}/`]);
    await wait_until("the exchanges", async () => ((await host.invoke("list_request_summaries")) as unknown[]).length >= 31);
    browser = await launch();
  }, 180000);

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    upstream?.close();
  });

  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    test(`every page at ${at}`, async () => {
      const { page, faults } = await host.open(browser);
      await page.setViewportSize(size);
      const nav = (name: RegExp) => page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name });
      for (const p of PAGES) {
        await nav(p.nav).click();
        await page.getByRole("heading", { level: 1, name: p.heading }).waitFor();
        if (p.name === "requests") {
          await page.locator('[role="option"]').first().click();
          await page.locator(".detail .body-view").waitFor();
        }
        await screenshot(page, `size-${p.name}-${at}`);
        // The window itself never scrolls.
        expect(await page.evaluate(() => document.documentElement.scrollHeight - innerHeight)).toBeLessThanOrEqual(0);
      }
      expect(faults).toEqual([]);
      await page.close();
    });

    test(`Requests fills the window's height at ${at}; its panes scroll, chips and Segmented as drawn`, async () => {
      const { page, faults } = await host.open(browser);
      await page.setViewportSize(size);
      await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Requests/ }).click();
      await page.locator('[role="option"]').first().click();
      await page.locator(".detail .body-view").waitFor();

      // The page does not scroll over its panes: the panes end inside the
      // main panel, and it is the panes that scroll.
      expect(await overflow(page, ".page-scroll")).toBe(0);
      const main = await page.locator("main").boundingBox();
      for (const pane of [".list-pane", ".detail-pane"]) {
        const box = (await page.locator(pane).boundingBox())!;
        expect(box.y + box.height, pane).toBeLessThanOrEqual(main!.y + main!.height);
      }
      expect(await overflow(page, ".list-pane")).toBeGreaterThan(0);
      expect(await overflow(page, ".detail-pane")).toBeGreaterThan(0);

      // Every Segmented on the page: its items are of one width.
      const widths = await page.locator(".segmented").evaluateAll((groups) =>
        groups.map((g) => [...g.querySelectorAll(".segmented-item")].map((b) => b.getBoundingClientRect().width)),
      );
      expect(widths.length).toBeGreaterThanOrEqual(2);
      for (const items of widths) {
        expect(Math.max(...items) - Math.min(...items), JSON.stringify(items)).toBeLessThan(0.5);
      }

      // The rows' status chips: 22 px high, 11 px monospaced text.
      const chips = await page.locator('[role="option"] .chip').evaluateAll((all) =>
        all.slice(0, 8).map((c) => {
          const s = getComputedStyle(c);
          return { height: c.getBoundingClientRect().height, size: s.fontSize, font: s.fontFamily };
        }),
      );
      expect(chips.length).toBeGreaterThan(0);
      for (const c of chips) expect(c).toEqual({ height: 22, size: "11px", font: expect.stringMatching(/^"Space Mono"/) });
      expect(faults).toEqual([]);
      await page.close();
    });
  }

  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;

    test(`nothing is cut or broken inside a word at ${at}`, async () => {
      const { page, faults } = await host.open(browser);
      await page.setViewportSize(size);
      const nav = (name: RegExp) => page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name });
      // How many lines the text of each element takes.
      const lines = (selector: string) =>
        page.locator(selector).evaluateAll((all) =>
          all.map((e) => {
            const range = document.createRange();
            range.selectNodeContents(e);
            return [e.textContent, new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size] as const;
          }),
        );

      await nav(/Requests/).click();
      const search = page.getByRole("searchbox", { name: "Filter requests" });
      await search.waitFor();
      // The placeholder, typed in, fits the field beside its clear button.
      const placeholder = (await search.getAttribute("placeholder"))!;
      await search.fill(placeholder);
      expect(await search.evaluate((e) => e.scrollWidth - e.clientWidth)).toBeLessThanOrEqual(0);
      await search.fill("");

      // Header names up to 20 letters stay on one line.
      await page.locator('[role="option"]', { hasText: "/api/orders/" }).first().click();
      await page.locator(".detail .body-view").waitFor();
      const names = await lines(".detail .ht-name");
      expect(names.map(([name]) => name)).toEqual(expect.arrayContaining(["Content-Length", "Strict-Transport-Security"]));
      for (const [name, n] of names) if (name!.length <= 20) expect(n, name!).toBe(1);
      await screenshot(page, `size-requests-headers-${at}`);

      // The Addresses card: its dot beside the first line, each address whole.
      await nav(/Local domains/).click();
      const ports = page.locator(".status-card-ports");
      await ports.waitFor();
      for (const [text, n] of await lines(".status-card-ports .nowrap")) expect(n, text!).toBe(1);
      const dot = (await ports.locator(".dot").boundingBox())!;
      const first = await ports.locator(".code-text").evaluate((e) => {
        const r = document.createRange();
        r.selectNodeContents(e);
        const line = r.getClientRects()[0];
        return { top: line.top, bottom: line.bottom, left: line.left };
      });
      expect(dot.y).toBeGreaterThanOrEqual(first.top);
      expect(dot.y + dot.height).toBeLessThanOrEqual(first.bottom);
      expect(dot.x + dot.width).toBeLessThanOrEqual(first.left);
      await screenshot(page, `size-local-domains-addresses-${at}`);
      expect(faults).toEqual([]);
      await page.close();
    });
  }

  test("Save changes held back by a port that is not a number says why", async () => {
    const { page, faults } = await host.open(browser);
    await page.setViewportSize(SIZES[0]);
    await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Settings/ }).click();
    const save = page.getByRole("button", { name: "Save changes" });
    await save.waitFor();
    expect(await save.getAttribute("title")).toBe("Nothing has changed");
    await page.getByRole("textbox", { name: "HTTP port" }).fill("80a");
    await expect.poll(() => save.getAttribute("title")).toBe(
      "Correct the HTTP port first. A port is a whole number from 0 to 65535.",
    );
    expect(await save.isDisabled()).toBe(true);
    await screenshot(page, "size-settings-invalid-port-960x600");
    await page.getByRole("textbox", { name: "HTTP port" }).fill(String(host.httpPort + 1));
    await expect.poll(() => save.getAttribute("title")).toBe("Apply the changes below");
    expect(await save.isDisabled()).toBe(false);
    expect(faults).toEqual([]);
    await page.close();
  });
});
