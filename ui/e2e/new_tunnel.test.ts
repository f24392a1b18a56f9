// The new-public-URL sheet against a real core that cannot find the tunnel
// client: the tunnel is made, starting it fails, and the sheet says why.
// Pressing Create again goes on with the tunnel already made instead of
// making another, at both of the window's sizes.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DESKTOP, start_desktop, type DesktopHost } from "./desktop_host";
import { launch, screenshot, type Browser } from "./harness";

const SIZES = [
  { width: 960, height: 600 },
  { width: 1180, height: 760 },
];

interface TunnelView {
  config: { id: string; name: string; port: number };
  status: { state: string };
}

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

  for (const size of SIZES) {
    test(`Create twice at ${size.width}x${size.height} makes one tunnel and says it did not start`, async () => {
      expect(((await host.invoke("cloudflared_info")) as { path: string | null }).path).toBeNull();
      for (const t of await tunnels()) await host.invoke("remove_tunnel", { id: t.config.id });

      const { page, faults } = await host.open(browser, { size });
      await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Public URLs/ }).click();
      await page.getByRole("button", { name: "More options" }).click();
      const sheet = page.getByRole("dialog", { name: "New public URL" });
      await sheet.getByRole("textbox", { name: "Name" }).fill("Shop preview");
      await sheet.getByRole("textbox", { name: "Local port" }).fill("4173");

      const create = sheet.getByRole("button", { name: "Create" });
      const said = sheet.getByRole("alert");
      await create.click();
      await expect.poll(() => said.textContent()).toMatch(/^cloudflared not found\. /);
      const first = (await said.textContent()) ?? "";
      // The tunnel shows up behind the sheet as soon as it is made.
      await expect.poll(async () => (await tunnels()).length).toBe(1);

      // A second press runs to its end too: its answer is a new notice.
      await said.evaluate((e) => e.setAttribute("data-seen", ""));
      await create.click();
      await sheet.locator('[role="alert"]:not([data-seen])').waitFor();
      await expect.poll(async () => await create.isEnabled()).toBe(true);

      expect(await said.textContent()).toBe(first);
      const made = await tunnels();
      expect(made.map((t) => [t.config.name, t.config.port])).toEqual([["Shop preview", 4173]]);
      expect(made[0].status.state).not.toBe("running");
      await expect.poll(() => page.locator(".tunnel-card", { hasText: "Shop preview" }).count()).toBe(1);
      await expect(sheet.isVisible()).resolves.toBe(true);
      await screenshot(page, `new-tunnel-not-started-${size.width}x${size.height}`);
      expect(faults).toEqual([]);
      await page.close();
    });
  }
});
