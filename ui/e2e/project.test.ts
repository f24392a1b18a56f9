import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, fail_once, open_with_mock, set_answer, type Answers, page_server } from "./harness";
import { desktop, domain, project, proxy, summary, tunnel } from "./fixtures";

const it = page_server();

const stopped1 = tunnel({ name: "api", project: "Shop", port: 4000 });
const stopped2 = tunnel({ name: "jobs", project: "Shop", port: 4100 }, { state: "error", message: "boom" });
const running = tunnel({ name: "web", project: "Shop" }, { state: "running", public_url: "https://calm-fox.trycloudflare.com" });
const named = tunnel({ name: "docs", project: "Shop", kind: "named", token: "t", hostname: "docs.example.com" });
const elsewhere = tunnel({ name: "other", project: "Blog" }, { state: "running" });
const local = domain({ host: "shop.local", project: "Shop", port: 5173 });
const direct = domain({ host: "raw.local", project: "Shop", proxy: false, port: 9000 });

async function openShop(over: Answers = {}): Promise<{ page: Page; faults: string[] }> {
  const r = await open_with_mock(
    it.browser,
    it.url,
    desktop({
      list_projects: [project("Shop", { domains: 2, tunnels: 4 }), project("Blog")],
      list_tunnels: [stopped1, running, elsewhere, stopped2, named],
      list_domains: [local, direct, domain({ host: "blog.local", project: "Blog" })],
      proxy_status: proxy({ http_port: 8080, https_port: 8443, public_http_port: 8080, public_https_port: 8443 }),
      list_request_summaries: [
        ...Array.from({ length: 8 }, (_, i) => summary(i + 1, { project: "Shop" })),
        summary(20, { project: "Blog" }),
      ],
      start_tunnel: null,
      stop_tunnel: null,
      update_tunnel: null,
      update_domain: null,
      set_project_defaults: null,
      ...over,
    }),
  );
  await r.page.getByRole("navigation", { name: "Sections" }).waitFor();
  await r.page.selectOption("#scope-select", "Shop");
  await r.page.getByRole("heading", { level: 1, name: "Shop" }).waitFor();
  return r;
}

test("addresses: public ones first, then local ones, each with its address and state", async () => {
  const { page, faults } = await openShop();
  const rows = page.locator(".address-row");
  await expect.poll(() => rows.count()).toBe(6);
  const texts = (await rows.locator(".address-main").allTextContents()).map((t) => t.replace(/\s+/g, " "));
  expect(texts).toEqual([
    "api — no address until it starts→ http://localhost:4000",
    "https://calm-fox.trycloudflare.com→ http://localhost:3000",
    "jobs — no address until it starts→ http://localhost:4100",
    "https://docs.example.com→ http://localhost:3000",
    "https://shop.local:8443→ http://localhost:5173",
    "http://raw.local:9000→ http://localhost:9000",
  ]);
  expect(await rows.nth(1).locator(".address-chips").textContent()).toBe("publiclive");
  expect(await rows.nth(2).locator(".address-chips").textContent()).toBe("publicerror");
  expect(await rows.nth(3).locator(".address-chips").textContent()).toBe("publicstopped");
  expect(await rows.nth(4).locator(".address-chips").textContent()).toBe("local");
  expect(faults).toEqual([]);
  await page.close();
});

test("start all and stop all count their tunnels and call each at once", async () => {
  const { page } = await openShop();
  const start = page.getByRole("button", { name: "Start all" });
  const stop = page.getByRole("button", { name: "Stop all" });
  expect(await start.getAttribute("title")).toBe(
    "Start the 3 public URLs of this project. Local domains are served by the proxy and need nothing.",
  );
  expect(await stop.getAttribute("title")).toBe(
    "Stop the 1 public URL of this project. Its local domains keep answering.",
  );
  await page.evaluate(() => (window as any).__mock.hold("start_tunnel"));
  await start.click();
  await expect.poll(async () => (await calls(page, "start_tunnel")).length).toBe(3);
  expect(await start.isDisabled()).toBe(true);
  expect(await start.locator(".spinner").count()).toBe(1);
  expect((await calls(page, "start_tunnel")).map((c) => c.args.id)).toEqual([
    stopped1.config.id,
    stopped2.config.id,
    named.config.id,
  ]);
  await page.evaluate(() => (window as any).__mock.release("start_tunnel"));
  await expect.poll(() => start.isDisabled()).toBe(false);
  await stop.click();
  await expect.poll(() => page.getByRole("status").textContent()).toBe("Stopped 1 public URL");
  expect((await calls(page, "stop_tunnel")).map((c) => c.args)).toEqual([{ id: running.config.id }]);
  await page.close();
});

test("a failed start shows the program's text; a row's start and stop act on that tunnel", async () => {
  const { page } = await openShop();
  await fail_once(page, "start_tunnel", "cloudflared not found at /opt/cf");
  await page.getByRole("button", { name: "Start api" }).click();
  await expect.poll(() => page.getByRole("alert").textContent()).toBe("cloudflared not found at /opt/cf");
  await page.getByRole("button", { name: "Stop web" }).click();
  await expect.poll(async () => (await calls(page, "stop_tunnel")).map((c) => c.args)).toEqual([{ id: running.config.id }]);
  await expect.poll(() => page.getByRole("alert").count()).toBe(0);
  await page.close();
});

test("recent traffic lists the project's six newest and follows captures", async () => {
  const { page } = await openShop();
  const lines = page.locator(".recent-row .recent-path");
  await expect.poll(() => lines.allTextContents()).toEqual(["/item/1", "/item/2", "/item/3", "/item/4", "/item/5", "/item/6"]);
  await set_answer(page, "list_request_summaries", [
    summary(30, { project: "Shop", status: null, path: "/pending", duration_ms: null }),
    summary(31, { project: "Shop", status: 500, path: "/boom" }),
    summary(32, { project: "Shop", error: "refused", status: null, path: "/down" }),
  ]);
  const before = (await calls(page, "list_request_summaries")).length;
  await emit(page, { type: "request_captured", id: 30 }, "core-event", 5);
  await expect.poll(() => lines.allTextContents()).toEqual(["/pending", "/boom", "/down"]);
  // The burst is read once, for the page and the frame's count together,
  // and no more once its window has closed.
  const reads = async () => (await calls(page, "list_request_summaries")).length - before;
  await expect.poll(reads).toBe(1);
  await new Promise((ok) => setTimeout(ok, 600));
  expect(await reads()).toBe(1);
  expect(await page.locator(".recent-row .chip").allTextContents()).toEqual(["—", "500", "error"]);
  expect(await page.locator(".recent-row .recent-duration").first().textContent()).toBe("");
  await set_answer(page, "list_request_summaries", []);
  await emit(page, { type: "request_captured", id: 0 });
  await page.getByText("Nothing captured yet. Open one of the addresses above and the exchange shows up here.").waitFor();
  await page.close();
});

test("the rules sheet saves the project's defaults; bad header rules keep Save off", async () => {
  const { page } = await openShop({
    list_projects: [project("Shop", { defaults: { basic_auth: ["a:b"] } })],
  });
  await page.getByRole("button", { name: "Rules", exact: true }).click();
  const sheet = page.getByRole("dialog", { name: "Rules for Shop" });
  await sheet.waitFor();
  expect(await sheet.locator(".fold-count").textContent()).toBe("1 set");
  const save = sheet.getByRole("button", { name: "Save" });
  const headers = sheet.getByLabel("Header rules");
  await headers.fill("X Bad: 1");
  await sheet.getByText('"X Bad" is not a valid header name').waitFor();
  expect(await save.isDisabled()).toBe(true);
  expect(await headers.getAttribute("aria-invalid")).toBe("true");
  await headers.fill("X-Env: staging\n-X-Debug");
  expect(await save.isDisabled()).toBe(false);
  // A core event re-reads the projects; unchanged defaults leave the edits alone.
  await emit(page, { type: "tunnel_changed", id: "x" });
  await expect.poll(async () => (await calls(page, "list_projects")).length).toBeGreaterThan(2);
  expect(await headers.inputValue()).toBe("X-Env: staging\n-X-Debug");
  await sheet.getByLabel("Secret link").fill("  s3cret  ");
  await save.click();
  await sheet.waitFor({ state: "detached" });
  expect((await calls(page, "set_project_defaults")).map((c) => c.args)).toEqual([
    {
      name: "Shop",
      defaults: {
        headers: [
          { name: "X-Env", value: "staging", mode: "set" },
          { name: "X-Debug", value: "", mode: "remove" },
        ],
        basic_auth: ["a:b"],
        allow_ips: [],
        deny_ips: [],
        secret_link: "s3cret",
        offline: null,
      },
    },
  ]);
  await expect.poll(() => page.getByRole("status").textContent()).toBe("Rules saved");
  await page.close();
});

test("a project without defaults saves unchanged as cleared; a file-declared one cannot be edited", async () => {
  const { page } = await openShop();
  await page.getByRole("button", { name: "Rules", exact: true }).click();
  const sheet = page.getByRole("dialog", { name: "Rules for Shop" });
  expect(await sheet.locator(".fold-count").textContent()).toBe("none set");
  await sheet.getByRole("button", { name: "Generate" }).click();
  expect(await sheet.getByLabel("Secret link").inputValue()).toMatch(/^[0-9a-z]{12}$/);
  await sheet.getByLabel("Secret link").fill("");
  await sheet.getByRole("button", { name: "Save" }).click();
  await expect.poll(() => page.getByRole("status").textContent()).toBe("Rules cleared");
  await page.close();

  const declared = await openShop({
    list_projects: [project("Shop", { source: "/home/dev/code/shop/bramblecot.yml" })],
  });
  await declared.page.getByText("shop/bramblecot.yml").first().waitFor();
  await declared.page.getByRole("button", { name: "Rules", exact: true }).click();
  const s2 = declared.page.getByRole("dialog", { name: "Rules for Shop" });
  await s2.getByText("block at the top of the file").waitFor();
  expect(await s2.getByLabel("Header rules").count()).toBe(0);
  expect(await s2.getByRole("button", { name: "Save" }).isDisabled()).toBe(true);
  await declared.page.close();
});

test("moving out of the project: a tunnel loses its project member, a domain gets null", async () => {
  const { page } = await openShop();
  await page.getByRole("button", { name: "Move api to a project" }).click();
  let sheet = page.getByRole("dialog", { name: "Move api" });
  const move = sheet.getByRole("button", { name: "Move" });
  expect(await move.isDisabled()).toBe(true);
  await sheet.getByLabel("Project").selectOption({ label: "No project" });
  await move.click();
  await sheet.waitFor({ state: "detached" });
  const tunnelCall = (await calls(page, "update_tunnel"))[0].args.config;
  expect("project" in tunnelCall).toBe(false);
  expect(tunnelCall.id).toBe(stopped1.config.id);
  await expect.poll(() => page.getByRole("status").textContent()).toBe("Removed from this project");

  await page.getByRole("button", { name: "Move shop.local to a project" }).click();
  sheet = page.getByRole("dialog", { name: "Move shop.local" });
  await sheet.getByLabel("Project").selectOption("Blog");
  await fail_once(page, "update_domain", "no project called Blog");
  await sheet.getByRole("button", { name: "Move" }).click();
  await sheet.getByRole("alert").getByText("no project called Blog").waitFor();
  await sheet.getByLabel("Project").selectOption({ label: "No project" });
  await sheet.getByRole("button", { name: "Move" }).click();
  await sheet.waitFor({ state: "detached" });
  const domainCalls = await calls(page, "update_domain");
  expect(domainCalls.map((c) => c.args.config.project)).toEqual(["Blog", null]);
  await page.close();
});

test("an empty project offers both kinds of address; settings buttons open the right page", async () => {
  const { page } = await openShop({ list_tunnels: [], list_domains: [] });
  await page.getByText("Nothing in this project yet").waitFor();
  await page.getByRole("button", { name: "Add a local domain" }).click();
  await page.getByRole("heading", { level: 1, name: "Local domains" }).waitFor();
  await page.close();

  const r = await openShop();
  await r.page.locator(".address-row").getByRole("button", { name: "Settings for web" }).click();
  await r.page.getByRole("heading", { level: 1, name: "Public URLs" }).waitFor();
  await r.page.close();
});
