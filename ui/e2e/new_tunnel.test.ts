// The new-public-URL sheet and "Share it" against a real core that cannot
// find the tunnel client, as a new user meets them: the tunnel is made, its
// start fails, and the sheet says that the tunnel exists, did not start, and
// why. Every further Create — again, with another port, with only "Start
// automatically" switched, after closing and reopening the sheet — goes on
// with that one tunnel, counted through the core after each step; its card
// says why it is stopped. A new tunnel is made when asked for, or once the
// one made was changed elsewhere.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DESKTOP, start_desktop, type DesktopHost } from "./desktop_host";
import { launch, nav, screenshot, type Browser } from "./harness";
import type { TunnelView } from "../src/lib/types";

const SIZES = [
  { width: 960, height: 600 },
  { width: 1180, height: 760 },
];

describe.skipIf(!DESKTOP)("a new public URL that cannot start", () => {
  let host: DesktopHost;
  let browser: Browser;
  // The program's only PATH: an empty folder, so no cloudflared is found.
  const bare = mkdtempSync(join(tmpdir(), "bc-ui-no-cloudflared-"));

  beforeAll(async () => {
    host = await start_desktop({}, { PATH: bare });
    browser = await launch();
  }, 120000);

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    rmSync(bare, { recursive: true, force: true });
  });

  const tunnels = async () => (await host.invoke("list_tunnels")) as TunnelView[];
  const clear = async () => {
    for (const t of await tunnels()) await host.invoke("remove_tunnel", { id: t.config.id });
    for (const p of (await host.invoke("list_projects")) as { name: string }[]) {
      await host.invoke("delete_project", { name: p.name });
    }
  };
  // What the core holds: one line per tunnel.
  const held = async () =>
    (await tunnels()).map((t) => [t.config.name, t.config.port, t.config.autostart, t.config.project ?? null, t.status.state]);

  for (const size of SIZES) {
    test(`at ${size.width}x${size.height}, every Create goes on with the one tunnel made until a new one is asked for`, async () => {
      expect(((await host.invoke("cloudflared_info")) as { path: string | null }).path).toBeNull();
      await clear();

      const { page, faults } = await host.open(browser, { size });
      await nav(page, /Public URLs/).click();
      await page.getByRole("button", { name: "More options" }).click();
      const sheet = page.getByRole("dialog", { name: "New public URL" });
      await sheet.getByRole("textbox", { name: "Name" }).fill("shop");
      await sheet.getByRole("textbox", { name: "Local port" }).fill("4173");

      const create = sheet.getByRole("button", { name: "Create" });
      const said = sheet.getByRole("alert");
      // Each press runs to its end: its answer is a notice of its own.
      const press = async () => {
        await said.evaluateAll((all) => all.forEach((e) => e.setAttribute("data-seen", "")));
        await create.click();
        await sheet.locator('[role="alert"]:not([data-seen])').waitFor();
        await expect.poll(() => create.isEnabled()).toBe(true);
      };
      // After each step the core holds the one tunnel, as the step left it,
      // in error with the search's words; the sheet names the tunnel, says
      // it did not start, and gives those words.
      const step = async (what: string, port: number, autostart: boolean) => {
        expect(await held(), what).toEqual([["shop", port, autostart, null, "error"]]);
        const [made] = await tunnels();
        expect(made.status.message, what).toMatch(/^cloudflared not found\. /);
        expect(await said.textContent(), what).toBe(`shop was made but did not start: ${made.status.message}`);
        expect(await said.locator("code").allTextContents(), what).toEqual(["shop"]);
      };

      await press();
      await step("Create", 4173, false);
      await screenshot(page, `new-tunnel-not-started-${size.width}x${size.height}`);
      await press();
      await step("Create again", 4173, false);
      await sheet.getByRole("textbox", { name: "Local port" }).fill("4174");
      await press();
      await step("another port", 4174, false);
      await sheet.getByRole("button", { name: "Start automatically" }).click();
      await press();
      await step("Start automatically switched", 4174, true);
      // From the first failure on, the sheet says what Create does now.
      const about = sheet.locator(".made-notice");
      expect(await about.textContent()).toBe(
        "shop was made and has not started. Create saves these settings to it and starts it.Make a new one instead",
      );
      await screenshot(page, `new-tunnel-about-made-${size.width}x${size.height}`);

      // Closed, the card behind says why the tunnel is stopped.
      await sheet.getByRole("button", { name: "Cancel" }).click();
      await sheet.waitFor({ state: "detached" });
      const card = page.locator(".tunnel-card", { has: page.getByRole("heading", { name: "shop", exact: true }) });
      const [made] = await tunnels();
      await expect.poll(() => card.getByRole("alert").textContent()).toBe(made.status.message);
      expect(await card.locator(".chips .chip").first().textContent()).toBe("error");
      await screenshot(page, `new-tunnel-card-not-started-${size.width}x${size.height}`);

      // Reopened, the sheet is still about that tunnel, as it is now.
      await page.locator("main").getByRole("button", { name: "New public URL" }).click();
      await sheet.waitFor();
      expect(await sheet.getByRole("textbox", { name: "Name" }).inputValue()).toBe("shop");
      expect(await sheet.getByRole("textbox", { name: "Local port" }).inputValue()).toBe("4174");
      expect(await sheet.getByRole("alert").count()).toBe(0);
      await press();
      await step("closed, reopened, Create", 4174, true);

      // Asked for, a new tunnel is made beside it.
      await sheet.getByRole("button", { name: "Make a new one instead" }).click();
      await expect.poll(() => about.count()).toBe(0);
      await sheet.getByRole("textbox", { name: "Name" }).fill("blog");
      await press();
      expect(await held()).toEqual([
        ["shop", 4174, true, null, "error"],
        ["blog", 4174, true, null, "error"],
      ]);
      expect(faults).toEqual([]);
      await page.close();
    });
  }

  test("Share it in a project's view, pressed again after its start failed, goes on with the tunnel it made until it is changed elsewhere", async () => {
    await clear();
    await host.invoke("create_project", { name: "Shop" });
    const { page, faults } = await host.open(browser);
    await page.selectOption("#scope-select", "Shop");
    await nav(page, /Public URLs/).click();
    await page.getByRole("textbox", { name: "Port" }).fill("5173");
    const share = page.getByRole("button", { name: "Share it" });
    await share.click();
    // The page's own notice, under its head (the card has one of its own).
    const said = page.locator(".public-urls > .notice.tone-bad");
    await expect.poll(() => said.textContent()).toMatch(/^localhost:5173 was made but did not start: cloudflared not found\. /);
    expect(await held()).toEqual([["localhost:5173", 5173, false, "Shop", "error"]]);
    // The card in the project says why.
    const card = page.locator(".tunnel-card");
    await expect.poll(() => card.getByRole("alert").textContent()).toMatch(/^cloudflared not found\. /);
    await screenshot(page, "share-not-started-in-project");

    // Taken out of the project elsewhere, the tunnel is this view's no
    // more: the page stops speaking of it and offers Share it again, which
    // makes a new tunnel here and leaves that one exactly as it is.
    const [made] = await tunnels();
    await host.invoke("update_tunnel", { config: { ...made.config, project: undefined } });
    await expect.poll(() => said.count()).toBe(0);
    const [before] = await tunnels();
    await share.click();
    await expect.poll(() => held()).toEqual([
      ["localhost:5173", 5173, false, null, "error"],
      ["localhost:5173", 5173, false, "Shop", "error"],
    ]);
    const [after, added] = await tunnels();
    expect(after).toEqual(before);
    expect(added.config.id).not.toBe(made.config.id);
    await expect.poll(() => said.textContent()).toMatch(/^localhost:5173 was made but did not start: /);
    expect(faults).toEqual([]);
    await page.close();
  });
});
