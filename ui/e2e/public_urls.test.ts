// The Public URLs page against the mock host.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, fail_once, open_with_mock, screenshot, set_answer, type Answers, page_server } from "./harness";
import type { TunnelConfig } from "../src/lib/types";
import { account, cloudflared, desktop, project, tunnel } from "./fixtures";

const suite = page_server();

async function open(answers: Answers): Promise<{ page: Page; faults: string[] }> {
  const r = await open_with_mock(suite.browser, suite.url, answers);
  await r.page.getByRole("heading", { level: 1, name: "Public URLs" }).waitFor();
  return r;
}

const toast = (page: Page) => page.locator(".toast-text");
const commands = async (page: Page) => (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith("shell:"));

const made = tunnel({ id: "11111111-1111-4111-8111-111111111111", name: "localhost:3000" });

test("a quick share refuses a port that is not 1 to 65535 and sends nothing", async () => {
  const { page, faults } = await open(desktop({ add_tunnel: made.config }));
  await screenshot(page, "public-urls-empty");
  const port = page.getByRole("textbox", { name: "Port" });
  for (const bad of ["0", "65536", "3000.5", "abc"]) {
    await port.fill(bad);
    await page.getByRole("button", { name: "Share it" }).click();
    await expect.poll(() => page.getByRole("alert").textContent()).toBe("A port is a number between 1 and 65535.");
  }
  await port.fill("");
  await port.press("Enter");
  expect(await calls(page, "add_tunnel")).toEqual([]);
  expect(faults).toEqual([]);
  await page.close();
});

test("a quick share in a project adds, files, starts, then reads the list", async () => {
  const { page, faults } = await open(
    desktop({
      list_projects: [project("Shop")],
      add_tunnel: made.config,
      update_tunnel: null,
      start_tunnel: null,
    }),
  );
  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Public URLs/ }).click();
  await page.getByRole("textbox", { name: "Port" }).fill("3000");
  const before = (await commands(page)).length;
  await page.getByRole("button", { name: "Share it" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Sharing — the address appears when Cloudflare answers");
  await expect.poll(async () => (await commands(page)).slice(before)).toEqual([
    "add_tunnel",
    "update_tunnel",
    "start_tunnel",
    "list_tunnels",
  ]);
  expect((await calls(page, "add_tunnel"))[0].args).toEqual({
    name: "localhost:3000",
    port: 3000,
    kind: { kind: "quick" },
    autostart: false,
  });
  expect((await calls(page, "update_tunnel"))[0].args.config).toEqual({ ...made.config, project: "Shop" });
  expect((await calls(page, "start_tunnel"))[0].args).toEqual({ id: made.config.id });
  expect(faults).toEqual([]);
  await page.close();
});

test("a persistent URL cannot be made while signed out; an empty name becomes localhost:{port}", async () => {
  const { page, faults } = await open(desktop({ add_tunnel: made.config }));
  await page.getByRole("button", { name: "More options" }).click();
  const sheet = page.getByRole("dialog", { name: "New public URL" });
  await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("My app");
  await sheet.getByRole("button", { name: "Keeps its name" }).click();
  await sheet.getByText("Sign in from Settings to claim a stable URL, or use a quick URL for now.").waitFor();
  expect(await sheet.getByRole("button", { name: "Create" }).isDisabled()).toBe(true);
  await screenshot(page, "public-urls-new-persistent-signed-out");

  await sheet.getByRole("button", { name: "Instant" }).click();
  await sheet.getByRole("textbox", { name: "Local port" }).fill("99999");
  await sheet.getByRole("button", { name: "Create" }).click();
  await sheet.getByText("A port is a number between 1 and 65535.").waitFor();
  expect(await page.evaluate(() => document.activeElement?.getAttribute("inputmode"))).toBe("numeric");

  await sheet.getByRole("textbox", { name: "Local port" }).fill("8080");
  await sheet.getByRole("button", { name: "Start now" }).click();
  await sheet.getByRole("button", { name: "Create" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Tunnel created");
  expect((await calls(page, "add_tunnel"))[0].args).toEqual({
    name: "localhost:8080",
    port: 8080,
    kind: { kind: "quick" },
    autostart: false,
  });
  expect(await calls(page, "start_tunnel")).toEqual([]);
  await sheet.waitFor({ state: "detached" });
  expect(faults).toEqual([]);
  await page.close();
});

test("signed in: a persistent URL is created through the service and the account is read again", async () => {
  const persistent = tunnel({ name: "shop", kind: "named", url_id: "22222222-2222-4222-8222-222222222222" });
  const { page } = await open(
    desktop({
      account: { ...account, signed_in: true, email: "dev@example.com", urls: 1, base_domain: "bramble.dev" },
      create_persistent_url: persistent.config,
      start_tunnel: null,
    }),
  );
  await page.getByRole("button", { name: "More options" }).click();
  const sheet = page.getByRole("dialog", { name: "New public URL" });
  await sheet.getByRole("button", { name: "Keeps its name" }).click();
  await sheet.getByText("A name of your own on bramble.dev that survives restarts. Needs an account.").waitFor();
  await sheet.getByRole("textbox", { name: "Name" }).fill("shop");
  const accountReads = (await calls(page, "account")).length;
  await sheet.getByRole("button", { name: "Create" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Tunnel starting");
  expect((await calls(page, "create_persistent_url"))[0].args).toEqual({
    name: "shop",
    port: 3000,
    viaProxy: true,
    autostart: false,
  });
  // The page reads the account again, and so does the Sidebar on the signal.
  await expect.poll(async () => (await calls(page, "account")).length).toBeGreaterThanOrEqual(accountReads + 2);
  await page.close();
});

// States a real core does not easily reach while the page looks on: the
// project of the scope refusing the new tunnel, and a persistent URL.
test("a tunnel the sheet made and could not file is filed and started by the next Create; a persistent URL it made is changed, not made again", async () => {
  const { page, faults } = await open(
    desktop({
      account: { ...account, signed_in: true, email: "dev@example.com", urls: 0, base_domain: "bramble.dev" },
      list_projects: [project("Shop")],
      add_tunnel: made.config,
      update_tunnel: null,
      start_tunnel: null,
    }),
  );
  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Public URLs/ }).click();
  await page.getByRole("button", { name: "More options" }).click();
  const sheet = page.getByRole("dialog", { name: "New public URL" });
  const create = sheet.getByRole("button", { name: "Create" });
  const sent = async () =>
    (await commands(page)).filter((c) => ["add_tunnel", "create_persistent_url", "update_tunnel", "start_tunnel"].includes(c));
  // The core lists what it holds: the tunnel once made, with its project.
  const holds = (config: TunnelConfig, state = "stopped") =>
    set_answer(page, "list_tunnels", [{ ...made, config, status: { ...made.status, id: config.id, state } }]);

  // Made, the tunnel is held unfiled, as the failed filing leaves it.
  await holds(made.config);
  await fail_once(page, "update_tunnel", "no project called `Shop`");
  await create.click();
  const said = sheet.getByRole("alert");
  await expect.poll(() => said.textContent()).toBe(
    "localhost:3000 was made but not filed in Shop and did not start: no project called Shop",
  );
  expect(await said.locator("code").allTextContents()).toEqual(["localhost:3000", "Shop", "Shop"]);
  expect(await sent()).toEqual(["add_tunnel", "update_tunnel"]);
  await emit(page, { type: "tunnel_changed", id: made.config.id });
  await sheet.locator(".made-notice").getByText("Create saves these settings to it and starts it.").waitFor();
  await screenshot(page, "public-urls-new-not-filed");

  // Pressed again: filed and started, nothing made.
  const before = (await sent()).length;
  await create.click();
  await expect.poll(() => toast(page).textContent()).toBe("Tunnel starting");
  await sheet.waitFor({ state: "detached" });
  expect((await sent()).slice(before)).toEqual(["update_tunnel", "start_tunnel"]);
  expect((await calls(page, "update_tunnel")).at(-1)!.args.config).toEqual({ ...made.config, project: "Shop" });
  await holds({ ...made.config, project: "Shop" }, "running");
  await emit(page, { type: "tunnel_changed", id: made.config.id });

  // A persistent URL whose start fails; Create again with another port
  // changes it rather than claiming another name at the service.
  const persistent = tunnel({ id: "44444444-4444-4444-8444-444444444444", name: "shop", kind: "named", url_id: "u1", hostname: "shop-k2.bramble.dev", project: "Shop" });
  await set_answer(page, "create_persistent_url", persistent.config);
  await page.locator("main").getByRole("button", { name: "New public URL" }).click();
  await sheet.getByRole("button", { name: "Keeps its name" }).click();
  await sheet.getByRole("textbox", { name: "Name" }).fill("shop");
  await set_answer(page, "list_tunnels", [persistent]);
  await fail_once(page, "start_tunnel", "cloudflared not found at `/opt/cloudflared`");
  await create.click();
  await expect.poll(() => said.textContent()).toBe("shop was made but did not start: cloudflared not found at /opt/cloudflared");
  await emit(page, { type: "tunnel_changed", id: persistent.config.id });
  const about = sheet.locator(".made-notice");
  await about.getByText("Create saves these settings to it and starts it.").waitFor();
  // Another kind would be another tunnel: the sheet says so.
  await sheet.getByRole("button", { name: "Instant" }).click();
  await about.getByText("It is a URL that keeps its name: Create makes a new one and leaves it as it is.").waitFor();
  expect(await about.getByRole("button").count()).toBe(0);
  await sheet.getByRole("button", { name: "Keeps its name" }).click();
  await sheet.getByRole("textbox", { name: "Local port" }).fill("3001");
  const persistentBefore = (await sent()).length;
  await create.click();
  await sheet.waitFor({ state: "detached" });
  expect((await sent()).slice(persistentBefore)).toEqual(["update_tunnel", "start_tunnel"]);
  expect((await calls(page, "update_tunnel")).at(-1)!.args.config).toEqual({ ...persistent.config, port: 3001 });
  expect(await calls(page, "create_persistent_url")).toHaveLength(1);
  expect(faults).toEqual([]);
  await page.close();
});

test("Share it in a project's view that could not file its tunnel goes on with that tunnel when pressed again", async () => {
  const { page, faults } = await open(
    desktop({ list_projects: [project("Shop")], add_tunnel: made.config, update_tunnel: null, start_tunnel: null }),
  );
  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Public URLs/ }).click();
  // Made, the tunnel is held outside the project, as the failed filing
  // leaves it: not in this view, which still offers Share it.
  await set_answer(page, "list_tunnels", [made]);
  await fail_once(page, "update_tunnel", "cannot write `config.json`");
  await page.getByRole("button", { name: "Share it" }).click();
  const said = page.locator(".public-urls > .notice.tone-bad");
  await expect.poll(() => said.textContent()).toBe(
    "localhost:3000 was made but not filed in Shop and did not start: cannot write config.json",
  );
  await page.getByRole("button", { name: "Share it" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Sharing — the address appears when Cloudflare answers");
  expect(await calls(page, "add_tunnel")).toHaveLength(1);
  expect((await calls(page, "update_tunnel")).map((c) => c.args.config)).toEqual([
    { ...made.config, project: "Shop" },
    { ...made.config, project: "Shop" },
  ]);
  expect((await calls(page, "start_tunnel")).map((c) => c.args)).toEqual([{ id: made.config.id }]);
  expect(faults).toEqual([]);
  await page.close();
});

function filled(): Answers {
  return desktop({
    list_projects: [project("Shop", { tunnels: 2, source: "/home/dev/code/shop/bramblecot.yml" })],
    list_tunnels: [
      tunnel(
        { name: "storefront", project: "Shop", source: "/home/dev/code/shop/bramblecot.yml", basic_auth: ["a:b"] },
        {
          state: "running",
          public_url: "https://calm-river-fox.trycloudflare.com",
          logs: ["INF Starting tunnel", "INF Registered tunnel connection connIndex=0"],
        },
      ),
      tunnel({ name: "api", project: "Shop", port: 4000 }, { state: "starting", restarts: 3 }),
      tunnel({ name: "docs", kind: "named", hostname: "docs.example.com", token: "eyJh", inspect: false }),
      tunnel({ name: "wiki", kind: "named", hostname: "", token: "eyJh" }),
      tunnel(
        { name: "hooks", kind: "named", url_id: "33333333-3333-4333-8333-333333333333", hostname: "hooks-k2.bramble.dev", deny_ips: ["10.0.0.0/8"], secret_link: "abc" },
        { state: "error", message: "cloudflared exited with status 1" },
      ),
    ],
  });
}

test("tunnel cards: chips, second lines, addresses, groups", async () => {
  const { page, faults } = await open(filled());
  await page.getByRole("heading", { level: 2, name: "storefront" }).waitFor();
  const card = (name: string) => page.locator(".tunnel-card", { has: page.getByRole("heading", { name, exact: true }) });
  const chips = (name: string) => card(name).locator(".chips .chip").allTextContents();
  expect(await chips("storefront")).toEqual(["live", "quick", "via proxy", "auth"]);
  expect(await chips("api")).toEqual(["reconnecting 3", "quick", "via proxy"]);
  expect(await chips("docs")).toEqual(["stopped", "named", "not recorded"]);
  expect(await chips("hooks")).toEqual(["error", "persistent", "via proxy", "secret link", "IP rules"]);
  expect(await card("docs").locator(".tunnel-target").textContent()).toBe("Hostname docs.example.com, routed by Cloudflare");
  expect(await card("wiki").locator(".tunnel-target").textContent()).toBe("Hostname set in Cloudflare, routed by Cloudflare");
  expect(await card("wiki").locator(".url-link").count()).toBe(0);
  expect(await card("docs").locator(".url-link").textContent()).toBe("https://docs.example.com");
  expect(await card("hooks").locator(".tunnel-target").textContent()).toBe("Forwards to http://localhost:3000");
  expect(await card("hooks").getByRole("button", { name: "Remove hooks and give the URL back" }).count()).toBe(1);
  await card("hooks").getByRole("alert").getByText("cloudflared exited with status 1").waitFor();
  expect(await card("storefront").locator('button[title="Stop storefront"]').count()).toBe(1);
  expect(await card("docs").locator('button[title="Start docs"]').count()).toBe(1);
  // With no scope: the project's head first, "Added in the app" last.
  const heads = await page.locator(".group-head .eyebrow").allTextContents();
  expect(heads).toEqual(["Shop", "Added in the app"]);
  expect(await page.locator(".group-source").first().getAttribute("title")).toBe("/home/dev/code/shop/bramblecot.yml");
  expect(await page.locator(".group-source").first().textContent()).toBe("shop/bramblecot.yml");
  await screenshot(page, "public-urls-filled");
  expect(faults).toEqual([]);
  await page.close();
});

test("QR sheet, logs sheet and removal", async () => {
  const answers = filled();
  const { page, faults } = await open({ ...answers, remove_tunnel: null });
  await page.getByRole("button", { name: "QR code for https://calm-river-fox.trycloudflare.com" }).click();
  const qr = page.getByRole("dialog", { name: "Open on your phone" });
  const svg = qr.locator(".qr-panel svg");
  expect(await svg.getAttribute("width")).toBe("220");
  expect(await svg.getAttribute("height")).toBe("220");
  await qr.getByText("https://calm-river-fox.trycloudflare.com").waitFor();
  await screenshot(page, "public-urls-qr");
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: "Logs of storefront" }).click();
  const logs = page.getByRole("dialog", { name: "Logs · storefront" });
  expect(await logs.locator("pre").textContent()).toBe("INF Starting tunnel\nINF Registered tunnel connection connIndex=0");
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Logs of docs" }).click();
  await page.getByRole("dialog", { name: "Logs · docs" }).getByText("No output yet.").waitFor();
  // A log line of another tunnel reads nothing; one of the open tunnel reads the list.
  const reads = (await calls(page, "list_tunnels")).length;
  await emit(page, { type: "tunnel_log", id: (answers.list_tunnels as { config: { id: string } }[])[0].config.id, line: "x" });
  // A re-read waits on a 120 ms timer of the page; a 300 ms timer the page
  // sets after the event fires after it, whatever the machine's load. The
  // open tunnel's line that follows is then read on its own.
  await page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
  expect((await calls(page, "list_tunnels")).length).toBe(reads);
  await emit(page, { type: "tunnel_log", id: (answers.list_tunnels as { config: { id: string } }[])[2].config.id, line: "x" });
  await expect.poll(async () => (await calls(page, "list_tunnels")).length).toBe(reads + 1);
  await page.keyboard.press("Escape");

  await page.getByRole("button", { name: "Remove hooks and give the URL back" }).click();
  const confirm = page.getByRole("dialog", { name: "Remove hooks?" });
  await confirm
    .getByText(
      "The tunnel stops and hooks-k2.bramble.dev goes back to your account, so that address stops working. Your dev server is untouched.",
    )
    .waitFor();
  await confirm.getByRole("button", { name: "Remove tunnel" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Tunnel removed");
  expect(faults).toEqual([]);
  await page.close();
});

test("the settings sheet saves a whole config; a sheet opened from the Live list", async () => {
  const answers = filled();
  const first = (answers.list_tunnels as ReturnType<typeof tunnel>[])[0];
  const { page, faults } = await open({ ...answers, update_tunnel: null });
  await page.locator("main").getByRole("button", { name: "Settings for storefront" }).click();
  const sheet = page.getByRole("dialog", { name: "Tunnel · storefront" });
  await sheet.getByText("This tunnel is live. Changes apply on the next start.").waitFor();
  await sheet.getByText(/^Declared in/).waitFor();
  expect(await sheet.getByRole("combobox").count()).toBe(0);
  await screenshot(page, "public-urls-settings");
  await sheet.getByRole("textbox", { name: "Name" }).fill("  ");
  await sheet.getByRole("textbox", { name: "Local port" }).fill("5173");
  await sheet.getByRole("button", { name: "Let Bramblecot see this traffic" }).click();
  await sheet.getByRole("button", { name: "Save" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Saved. Restart the tunnel to apply.");
  expect((await calls(page, "update_tunnel"))[0].args.config).toEqual({
    ...first.config,
    name: "localhost:5173",
    port: 5173,
    via_proxy: false,
  });

  // The Sidebar's Live list opens the same sheet on this page.
  await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Settings/ }).click();
  await page.locator(".live").getByRole("button", { name: "Settings for storefront" }).click();
  await page.getByRole("dialog", { name: "Tunnel · storefront" }).waitFor();
  expect(faults).toEqual([]);
  await page.close();
});

test("without cloudflared the page says how to get it", async () => {
  const { page } = await open(desktop({ cloudflared_info: { path: null, version: null } }));
  await page.getByText(/^cloudflared was not found\./).waitFor();
  await page.close();
  const failing = await open(desktop({ cloudflared_info: cloudflared }));
  await failing.page.getByRole("button", { name: "Share it" }).waitFor();
  expect(await failing.page.getByText(/^cloudflared was not found\./).count()).toBe(0);
  await failing.page.close();
});
