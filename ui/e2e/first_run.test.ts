// The first-run tour against a real core (the desktop program's test bridge):
// a share that cannot start names the tunnel it made and goes on with it when
// pressed again, a name added in the tour is a real domain on the typed port,
// and leaving stores onboarded; the footer stays where it is from step to
// step at both window sizes.
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import { DESKTOP, start_desktop, wait_until, type DesktopHost } from "./desktop_host";
import { launch, screenshot, type Browser } from "./harness";
import type { DomainConfig, Settings, TunnelView } from "../src/lib/types";

describe.skipIf(!DESKTOP)("the tour against the desktop program", () => {
  let host: DesktopHost;
  let browser: Browser;

  beforeAll(async () => {
    // The tunnel client path leads nowhere: the share fails here, never online.
    host = await start_desktop({ onboarded: false, cloudflared_path: "/nonexistent/cloudflared" });
    browser = await launch();
  }, 120000);

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
  });

  test("the footer stays put from step to step, so clicks at one spot walk through the tour", async () => {
    for (const size of [
      { width: 1180, height: 760 },
      { width: 960, height: 600 },
    ]) {
      const { page, faults } = await host.open(browser, { layout: false });
      await page.setViewportSize(size);
      await page.getByText("1 / 3 · Share").waitFor();
      const next = page.getByRole("button", { name: "Next" });
      const first = (await next.boundingBox())!;
      const spot = { x: first.x + first.width / 2, y: first.y + first.height / 2 };
      await page.mouse.click(spot.x, spot.y);
      await page.getByText("2 / 3 · Local HTTPS").waitFor();
      expect(await next.boundingBox()).toEqual(first);
      const back = await page.getByRole("button", { name: "Back" }).boundingBox();
      // A second click where Next was goes on again.
      await page.mouse.click(spot.x, spot.y);
      await page.getByText("3 / 3 · Account").waitFor();
      expect(await page.getByRole("button", { name: "Back" }).boundingBox()).toEqual(back);
      // The last step's own button stands where Next stood.
      expect(await page.getByRole("button", { name: "Start using it" }).boundingBox()).toEqual(first);
      await screenshot(page, `core-tour-3-${size.width}x${size.height}`);
      expect(faults).toEqual([]);
      await page.close();
    }
  });

  test("share, a name, leave: what the tour made stays and the tour does not come back", async () => {
    const { page, faults } = await host.open(browser, { layout: false });
    await page.getByText("1 / 3 · Share").waitFor();
    await screenshot(page, "core-tour-1-share");
    const port = page.getByRole("textbox", { name: "Port" });
    const share = page.getByRole("button", { name: "Share it" });
    const said = page.getByRole("alert");
    const tunnels = async () =>
      ((await host.invoke("list_tunnels")) as TunnelView[]).map((t) => [
        t.config.name,
        t.config.port,
        t.config.kind,
        t.config.autostart,
        t.status.state,
      ]);
    // The share's failure names the tunnel it made; Share it stays, and each
    // press goes on with that tunnel, on the port typed then.
    const steps: [string, string][] = [
      ["Share it", "5173"],
      ["Share it again", "5173"],
      ["another port", "5174"],
    ];
    for (const [what, typed] of steps) {
      await port.fill(typed);
      // Disabled from the click until the press has run to its end.
      await share.click();
      await expect.poll(() => share.isEnabled()).toBe(true);
      expect(await said.textContent(), what).toBe(
        `localhost:${typed} was made but did not start: cloudflared not found at /nonexistent/cloudflared`,
      );
      expect(await tunnels(), what).toEqual([[`localhost:${typed}`, Number(typed), "quick", false, "error"]]);
      if (what === "Share it") await screenshot(page, "core-tour-1-failed");
    }
    expect(await share.isEnabled()).toBe(true);

    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("2 / 3 · Local HTTPS").waitFor();
    await page.getByRole("textbox", { name: "Name" }).fill("myapp");
    await page.getByRole("button", { name: "Add it" }).click();
    await page.getByText("now reaches port", { exact: false }).waitFor();
    // The address names the proxy's port, which is not 443 here.
    expect(await page.locator(".small", { hasText: "now reaches port" }).textContent()).toBe(
      `https://myapp.local:${host.httpsPort} now reaches port 5174.`,
    );
    // This machine's trust store is never touched: the button is only looked at.
    await page.getByRole("button", { name: "Trust the local CA" }).waitFor();
    await screenshot(page, "core-tour-2-added");
    const domains = (await host.invoke("list_domains")) as DomainConfig[];
    expect(domains.map((d) => [d.host, d.port])).toEqual([["myapp.local", 5174]]);

    await page.getByRole("button", { name: "Next" }).click();
    await page.getByText("3 / 3 · Account").waitFor();
    await screenshot(page, "core-tour-3-account");
    await page.getByRole("button", { name: "Close", exact: true }).click();
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    await wait_until("onboarded to be stored", async () => ((await host.invoke("get_settings")) as Settings).onboarded);
    expect(((await host.invoke("get_settings")) as Settings).cloudflared_path).toBe("/nonexistent/cloudflared");

    // Opened again, the page goes straight to its main layout.
    await page.reload();
    await page.getByRole("navigation", { name: "Sections" }).waitFor();
    expect(await page.getByText("1 / 3 · Share").count()).toBe(0);
    expect(faults).toEqual([]);
    await page.close();
  });
});
