import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, open_with_mock, set_answer, type Answers, page_server } from "./harness";
import { desktop, domain, project, proxy, settings, summary, tunnel } from "./fixtures";

const it = page_server();

async function open(answers: Answers): Promise<{ page: Page; faults: string[] }> {
  const r = await open_with_mock(it.browser, it.url, answers);
  await r.page.getByRole("navigation", { name: "Sections" }).waitFor();
  return r;
}

const nav = (page: Page) => page.getByRole("navigation", { name: "Sections" }).getByRole("button");
const current = (page: Page) =>
  page.getByRole("navigation", { name: "Sections" }).locator('[aria-current="page"] .nav-label').textContent();

test("the tour shows for an empty configuration never onboarded, and leaving it stores onboarded", async () => {
  const { page, faults } = await open_with_mock(it.browser, it.url, desktop({ get_settings: settings({ onboarded: false }) }));
  await page.getByRole("button", { name: "Skip the tour" }).click();
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  const saved = await calls(page, "update_settings");
  expect(saved).toHaveLength(1);
  expect(saved[0].args).toEqual({ settings: settings({ onboarded: true }) });
  expect(faults).toEqual([]);
  await page.close();
});

test("with one domain the main layout shows even when never onboarded", async () => {
  const { page } = await open(desktop({ get_settings: settings({ onboarded: false }), list_domains: [domain()] }));
  expect(await page.getByRole("button", { name: "Skip the tour" }).count()).toBe(0);
  await page.close();
});

test("counts: 99+ for many requests, none for zero, never for Settings; each with its unit", async () => {
  const { page, faults } = await open(
    desktop({
      list_request_summaries: Array.from({ length: 150 }, (_, i) => summary(i + 1)),
      list_tunnels: [tunnel({}, { state: "running" }), tunnel()],
    }),
  );
  const texts = async () => (await nav(page).allTextContents()).map((t) => t.trim());
  await expect.poll(texts).toEqual(["Public URLs1 running", "Local domains", "Requests99+ captured", "Settings"]);
  expect(await nav(page).nth(2).getAttribute("title")).toBe("Requests (Ctrl+3)");
  expect(faults).toEqual([]);
  await page.close();
});

test("shortcuts pick the item at the digit's place, with and without a scope", async () => {
  const { page } = await open(desktop({ list_projects: [project("Shop")] }));
  await page.keyboard.press("Control+2");
  expect(await current(page)).toBe("Local domains");
  await page.keyboard.press("Control+5");
  expect(await current(page)).toBe("Local domains");
  await page.keyboard.press("Control+Alt+3");
  expect(await current(page)).toBe("Local domains");
  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("heading", { level: 1, name: "Shop" }).waitFor();
  await page.locator("body").click({ position: { x: 600, y: 400 } });
  await page.keyboard.press("Control+2");
  expect(await current(page)).toBe("Public URLs");
  await page.keyboard.press("Control+1");
  expect(await current(page)).toBe("Shop");
  // A text field keeps the keys for itself.
  await page.locator("#scope-select").focus();
  await page.keyboard.press("Control+3");
  expect(await current(page)).toBe("Shop");
  // Nothing changes while a sheet is open.
  await page.getByRole("button", { name: "Rules", exact: true }).click();
  await page.getByRole("dialog").waitFor();
  await page.keyboard.press("Control+2");
  expect(await current(page)).toBe("Shop");
  await page.close();
});

test("the scope falls back to everything when its project goes, also when no project is left", async () => {
  const { page } = await open(desktop({ list_projects: [project("Shop"), project("Blog")] }));
  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("heading", { level: 1, name: "Shop" }).waitFor();
  await set_answer(page, "list_projects", [project("Blog")]);
  await emit(page, { type: "tunnel_changed", id: "x" });
  await page.getByRole("heading", { level: 1, name: "Public URLs" }).waitFor();
  expect(await page.locator("#scope-select").inputValue()).not.toBe("Shop");
  await page.selectOption("#scope-select", "Blog");
  await page.getByRole("heading", { level: 1, name: "Blog" }).waitFor();
  await set_answer(page, "list_projects", []);
  await emit(page, { type: "domains_changed" });
  await page.getByRole("heading", { level: 1, name: "Public URLs" }).waitFor();
  expect(await page.locator("#scope-select").count()).toBe(0);
  await page.close();
});

test("the addresses line names the ports that were unavailable; status follows events", async () => {
  const { page } = await open(
    desktop({ proxy_status: proxy({ http_port: 8080, https_port: 8443, public_http_port: 8080, public_https_port: 8443 }) }),
  );
  const line = page.locator(".status-row").first();
  await expect.poll(() => line.textContent()).toBe("Addresseshttp 8080 · https 8443");
  expect(await line.getAttribute("data-tone")).toBe("warn");
  expect(await line.getAttribute("title")).toBe("80 and 443 were unavailable on this machine — Open Settings");
  await set_answer(page, "proxy_status", proxy({ running: false }));
  await emit(page, { type: "proxy_changed" });
  await expect.poll(() => line.textContent()).toBe("Addressesnot running");
  expect(await line.getAttribute("data-tone")).toBe("bad");
  await line.click();
  expect(await current(page)).toBe("Settings");
  await page.close();
});

test("live list, mDNS with the hosts file out of step, the daemon line", async () => {
  const { page } = await open(
    desktop({
      hosts_in_sync: false,
      app_mode: "bramblecotd",
      list_tunnels: [
        tunnel({ name: "web" }, { state: "running", public_url: "https://calm-fox.trycloudflare.com" }),
        tunnel({ name: "quick" }, { state: "running" }),
      ],
    }),
  );
  const copy = page.locator('.live-url[title="Copy https://calm-fox.trycloudflare.com"]');
  await copy.waitFor();
  expect(await copy.textContent()).toBe("calm-fox.trycloudflare.com");
  expect(await page.locator(".live-row").count()).toBe(1);
  const names = page.locator(".status-row").nth(2);
  await expect.poll(() => names.textContent()).toBe("NamesmDNS");
  expect(await names.getAttribute("data-tone")).toBe("warn");
  expect(await page.locator(".sidebar-foot").textContent()).toContain("via daemon bramblecotd");
  await copy.click();
  await expect.poll(() => page.getByRole("status").textContent()).toBe("URL copied");
  const copied = await calls(page, "shell:clipboard.write_text");
  expect(copied.map((c) => c.args)).toEqual([{ text: "https://calm-fox.trycloudflare.com" }]);
  await page.close();
});

test("toasts: a new text replaces the old and keeps 4200 ms of its own; the same text does not restart", async () => {
  const { page, faults } = await open_with_mock(it.browser, it.url, desktop(), { clock: true });
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  // The installed clock runs on its own until it is paused.
  await page.clock.pauseAt(Date.now() + 60_000);
  const toast = page.locator(".toast-text");
  const reload = (errors: string[]) => emit(page, { type: "projects_reloaded", files: 1, errors });
  await reload(["a", "b"]);
  await expect.poll(() => toast.textContent()).toBe("a");
  await page.clock.runFor(2000);
  await reload(["c"]);
  await expect.poll(() => toast.textContent()).toBe("c");
  await page.clock.runFor(4199);
  expect(await toast.textContent()).toBe("c");
  await page.clock.runFor(1);
  await expect.poll(() => toast.count()).toBe(0);
  await reload(["d"]);
  await expect.poll(() => toast.textContent()).toBe("d");
  await page.clock.runFor(2000);
  await reload(["d"]);
  await page.clock.runFor(2200);
  await expect.poll(() => toast.count()).toBe(0);
  // No errors, no toast.
  await reload([]);
  await page.clock.runFor(10);
  expect(await toast.count()).toBe(0);
  await reload(["e"]);
  await page.getByRole("button", { name: "Dismiss" }).click();
  expect(await toast.count()).toBe(0);
  expect(faults).toEqual([]);
  await page.close();
});

test("title bar: window buttons, the maximized mirror and the resize handles", async () => {
  const { page } = await open(desktop());
  const handles = page.locator(".resize-edge");
  expect(await handles.count()).toBe(8);
  expect(await page.evaluate(() => document.documentElement.getAttribute("data-maximized"))).toBe("false");
  expect(await handles.first().isVisible()).toBe(true);
  await set_answer(page, "shell:window.is_maximized", true);
  await page.getByRole("button", { name: "Maximize" }).click();
  await page.getByRole("button", { name: "Restore" }).waitFor();
  expect(await page.evaluate(() => document.documentElement.getAttribute("data-maximized"))).toBe("true");
  expect(await handles.first().isVisible()).toBe(false);
  const radius = await page.evaluate(() => getComputedStyle(document.getElementById("frame")!).borderTopLeftRadius);
  expect(radius).toBe("0px");
  await set_answer(page, "shell:window.is_maximized", false);
  await page.locator(".titlebar").dblclick({ position: { x: 500, y: 17 } });
  await page.getByRole("button", { name: "Maximize" }).waitFor();
  await page.getByRole("button", { name: "Minimize" }).click();
  await page.getByRole("button", { name: "Close to tray" }).click();
  await page.mouse.move(5, 300);
  await page.mouse.down();
  await page.mouse.up();
  const shell = (await calls(page)).filter((c) => c.cmd.startsWith("shell:window.") && c.cmd !== "shell:window.is_maximized");
  expect(shell).toEqual([
    { cmd: "shell:window.toggle_maximize", args: {} },
    { cmd: "shell:window.start_dragging", args: {} },
    { cmd: "shell:window.internal_toggle_maximize", args: {} },
    { cmd: "shell:window.minimize", args: {} },
    { cmd: "shell:window.close", args: {} },
    { cmd: "shell:window.start_resize_dragging", args: { direction: "West" } },
  ]);
  expect(await page.getByRole("button", { name: "Close to tray" }).getAttribute("title")).toBe(
    "Close to tray. Tunnels and domains keep running.",
  );
  await page.close();
});

test("the page keeps the policy: no script error, no blocked resource", async () => {
  const { page, faults } = await open(desktop({ list_projects: [project("Shop")] }));
  const violations = await page.evaluate(
    () =>
      new Promise<number>((ok) => {
        let n = 0;
        document.addEventListener("securitypolicyviolation", () => n++);
        setTimeout(() => ok(n), 300);
      }),
  );
  expect(violations).toBe(0);
  expect(faults).toEqual([]);
  await page.close();
});
