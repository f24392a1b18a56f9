// The ways of making a tunnel ("Share it", the new-public-URL sheet, the
// tour) against a real core whose tunnel client is missing at first and put
// in place later, as a new user meets it. A tunnel a way made that did not
// start is gone on with by a later press only while it has not started
// since and nothing else changed it; a tunnel started, changed or removed
// elsewhere (here through the local HTTP API) is left exactly as it is, a
// press makes a new one, and what the way said about the old one goes.
import { describe, expect, test } from "vitest";
import type { Page } from "playwright-core";
import { as_is, DESKTOP, FAKE, suite_core } from "./desktop_host";
import { nav, screenshot } from "./harness";
import type { TunnelView } from "../src/lib/types";

describe.skipIf(!DESKTOP || !FAKE)("Public URLs: a tunnel made and started elsewhere", () => {
  const { core, browser } = suite_core();

  const clear = () => core.clear();

  test("Share it in another project, after the tunnel it made was started and stopped, makes a new one", async () => {
    await clear();
    // A project of the user's, so that the scope picker shows.
    await core.host.invoke("create_project", { name: "Shop" });
    const { page, faults } = await core.host.open(browser());
    await nav(page, /Public URLs/).click();
    await page.getByRole("textbox", { name: "Port" }).fill("3000");
    await page.getByRole("button", { name: "Share it" }).click();
    const said = page.locator(".public-urls > .notice.tone-bad");
    await expect.poll(() => said.textContent()).toBe(`localhost:3000 was made but did not start: cloudflared not found at ${core.client}`);
    const [made] = await core.tunnels();
    expect(made.status.state).toBe("error");

    // A working client in its place; the tunnel started and stopped
    // elsewhere is the way's no more, and the page stops saying it did not
    // start.
    core.put();
    await core.start_elsewhere(made.config.id);
    await core.stop_elsewhere(made.config.id);
    await expect.poll(() => said.count()).toBe(0);
    const before = as_is(await core.view(made.config.id));
    expect(before?.started_at).not.toBeNull();
    await screenshot(page, "made-share-started-elsewhere");

    // A new project from the scope picker, and Share it on its empty page.
    await page.selectOption("#scope-select", { label: "New project…" });
    const sheet = page.getByRole("dialog", { name: "New project" });
    await sheet.getByRole("textbox", { name: "Project name" }).fill("Other");
    await sheet.getByRole("button", { name: "Create" }).click();
    await sheet.waitFor({ state: "detached" });
    await nav(page, /Public URLs/).click();
    await page.getByText("Share what you are running").waitFor();
    await page.getByRole("textbox", { name: "Port" }).fill("5000");
    await page.getByRole("button", { name: "Share it" }).click();
    await page.locator(".tunnel-card", { has: page.getByRole("heading", { name: "localhost:5000", exact: true }) }).waitFor();

    // Two tunnels: the first exactly as it was, the new one filed in Other
    // and under way.
    const all = await core.tunnels();
    expect(all).toHaveLength(2);
    expect(as_is(all.find((t) => t.config.id === made.config.id))).toEqual(before);
    const other = all.find((t) => t.config.id !== made.config.id)!;
    expect([other.config.name, other.config.port, other.config.project, other.status.state]).toEqual([
      "localhost:5000",
      5000,
      "Other",
      "starting",
    ]);
    expect(await said.count()).toBe(0);
    await screenshot(page, "made-share-new-in-other");
    expect(faults).toEqual([]);
    await page.close();
  });

  test("the sheet, after the tunnel it made was started and stopped through the API, creates a new one", async () => {
    await clear();
    const { page, faults } = await core.host.open(browser());
    await nav(page, /Public URLs/).click();
    await page.getByRole("button", { name: "More options" }).click();
    const sheet = page.getByRole("dialog", { name: "New public URL" });
    await sheet.getByRole("textbox", { name: "Name" }).fill("kbd");
    await sheet.getByRole("textbox", { name: "Local port" }).fill("4000");
    await sheet.getByRole("button", { name: "Create" }).click();
    await expect.poll(() => sheet.getByRole("alert").textContent()).toBe(
      `kbd was made but did not start: cloudflared not found at ${core.client}`,
    );
    await sheet.getByRole("button", { name: "Cancel" }).click();
    await sheet.waitFor({ state: "detached" });
    const [kbd] = await core.tunnels();

    core.put();
    await core.start_elsewhere(kbd.config.id);
    await core.stop_elsewhere(kbd.config.id);
    const before = as_is(await core.view(kbd.config.id));

    // Opened again, the sheet is about kbd no more.
    await page.locator("main").getByRole("button", { name: "New public URL" }).click();
    await sheet.waitFor();
    expect(await sheet.locator(".made-notice").count()).toBe(0);
    await sheet.getByRole("textbox", { name: "Name" }).fill("api-docs");
    await sheet.getByRole("textbox", { name: "Local port" }).fill("8081");
    await screenshot(page, "made-sheet-after-started-elsewhere");
    await sheet.getByRole("button", { name: "Create" }).click();
    await sheet.waitFor({ state: "detached" });

    const all = await core.tunnels();
    expect(all).toHaveLength(2);
    expect(as_is(all.find((t) => t.config.id === kbd.config.id))).toEqual(before);
    const docs = all.find((t) => t.config.id !== kbd.config.id)!;
    expect([docs.config.name, docs.config.port, docs.status.state]).toEqual(["api-docs", 8081, "starting"]);
    expect(faults).toEqual([]);
    await page.close();
  });

  // Each way's words about the tunnel it made, and how the way is reached.
  const ways: { way: string; press: (page: Page) => Promise<void>; said: (page: Page) => ReturnType<Page["locator"]> }[] = [
    {
      way: "Share it",
      press: async (page) => {
        await page.getByRole("textbox", { name: "Port" }).fill("3000");
        await page.getByRole("button", { name: "Share it" }).click();
      },
      said: (page) => page.locator(".public-urls > .notice.tone-bad"),
    },
    {
      way: "the sheet",
      press: async (page) => {
        await page.getByRole("button", { name: "More options" }).click();
        const sheet = page.getByRole("dialog", { name: "New public URL" });
        await sheet.getByRole("textbox", { name: "Name" }).fill("shop");
        await sheet.getByRole("button", { name: "Create" }).click();
      },
      said: (page) => page.getByRole("dialog", { name: "New public URL" }).locator(".notice"),
    },
  ];
  for (const { way, press, said } of ways) {
    test(`${way}: what it says about the tunnel it made goes once that tunnel is removed elsewhere`, async () => {
      await clear();
      const { page, faults } = await core.host.open(browser());
      await nav(page, /Public URLs/).click();
      await press(page);
      await expect.poll(() => said(page).first().textContent()).toMatch(/was made (but did not start|and has not started)/);
      const [made] = await core.tunnels();
      await core.host.api("DELETE", `/v1/tunnels/${made.config.id}`);
      await expect.poll(() => said(page).count()).toBe(0);
      await screenshot(page, `made-removed-elsewhere-${way === "Share it" ? "share" : "sheet"}`);
      expect(faults).toEqual([]);
      await page.close();
    });
  }
});

describe.skipIf(!DESKTOP || !FAKE)("the tour: its tunnel stopped or removed elsewhere", () => {
  const { core, browser } = suite_core({ onboarded: false });

  test("the share step always offers a way on, and a press then makes a new tunnel and leaves the old one as it is", async () => {
    const { page, faults } = await core.host.open(browser(), { layout: false });
    await page.getByText("1 / 3 · Share").waitFor();
    const share = page.getByRole("button", { name: "Share it" });
    const said = page.getByRole("alert");
    const line = page.locator(".tour .small.dim", { hasText: "elsewhere" });
    const waiting = page.getByText("Waiting for Cloudflare to publish the address…");

    // Without a client the share fails and names the tunnel; removed
    // elsewhere, the tour says so, and its words about it go.
    await share.click();
    await expect.poll(() => said.textContent()).toBe(`localhost:3000 was made but did not start: cloudflared not found at ${core.client}`);
    const [failed] = await core.tunnels();
    await core.host.api("DELETE", `/v1/tunnels/${failed.config.id}`);
    await expect.poll(() => said.count()).toBe(0);
    await expect.poll(() => line.textContent()).toBe("localhost:3000 was removed elsewhere. Share it makes a new address.");
    expect(await share.isEnabled()).toBe(true);

    // With a client, the tunnel the tour makes is waited for; stopped or
    // removed elsewhere, Share it is there again and makes another.
    core.put();
    let kept: TunnelView[] = [];
    for (const elsewhere of ["stopped", "removed"] as const) {
      await share.click();
      await waiting.waitFor();
      expect(await share.count(), elsewhere).toBe(0);
      const mine = (await core.tunnels()).find((t) => !kept.some((k) => k.config.id === t.config.id))!;
      expect(mine.status.state, elsewhere).toBe("starting");
      if (elsewhere === "stopped") await core.stop_elsewhere(mine.config.id);
      else await core.host.api("DELETE", `/v1/tunnels/${mine.config.id}`);
      await share.waitFor();
      expect(await waiting.count(), elsewhere).toBe(0);
      expect(await line.textContent(), elsewhere).toBe(`localhost:3000 was ${elsewhere} elsewhere. Share it makes a new address.`);
      await screenshot(page, `made-tour-${elsewhere}-elsewhere`);
      // What the core holds now; the next press leaves it as it is.
      kept = await core.tunnels();
    }
    await share.click();
    await waiting.waitFor();
    const all = await core.tunnels();
    // The one stopped elsewhere, as it was, and the new one under way.
    expect(all).toHaveLength(2);
    expect(as_is(all[0])).toEqual(as_is(kept[0]));
    expect(all[0].status.state).toBe("stopped");
    expect([all[1].config.name, all[1].status.state]).toEqual(["localhost:3000", "starting"]);
    expect(faults).toEqual([]);
    await page.close();
  });
});
