// The Settings page and the first-run tour against the mock host.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, fail_once, open_with_mock, screenshot, set_answer, type Answers, page_server } from "./harness";
import { account, ca, desktop, project, settings, system, tunnel } from "./fixtures";

const suite = page_server();

const toast = (page: Page) => page.locator(".toast-text");
const DAEMON = { port: 41234, token: "t", pid: 4242, version: "0.1.1", started_at: "2026-05-01T10:00:00Z", host: "app" };

async function open(answers: Answers): Promise<{ page: Page; faults: string[] }> {
  const r = await open_with_mock(suite.browser, suite.url, {
    get_autostart: false,
    daemon_info: DAEMON,
    links: [],
    "shell:app.version": "0.1.1",
    ...answers,
  });
  // Tall enough to see most cards at once.
  await r.page.setViewportSize({ width: 1180, height: 1400 });
  await r.page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Settings/ }).click();
  await r.page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  return r;
}

const card = (page: Page, title: string) =>
  page.locator(".settings-card", { has: page.getByRole("heading", { level: 2, name: title, exact: true }) });

test("the cards, in order, with their facts", async () => {
  const { page, faults } = await open(
    desktop({
      list_projects: [
        project("Shop", { domains: 1, tunnels: 2 }),
        project("Docs", { domains: 1, source: "/home/dev/code/docs/bramblecot.yml" }),
      ],
      links: ["/home/dev/code/docs"],
      app_mode: "app",
    }),
  );
  await page.getByRole("button", { name: "Save changes" }).waitFor();
  expect(await page.locator(".settings-card h2").allTextContents()).toEqual([
    "Account",
    "Local proxy",
    "Updates",
    "Startup",
    "cloudflared",
    "Projects",
    "Projects as code",
    "Daemon",
    "This machine",
  ]);
  await card(page, "Updates").getByText("Version 0.1.1. Updates are signed and installed in place, then the app restarts.").waitFor();
  await card(page, "cloudflared").getByText("2024.6.1 (built 2024-06-12-1200 UTC)").waitFor();
  const kv = (title: string) =>
    card(page, title).locator("tr").evaluateAll((rs) => rs.map((r) => [r.children[0].textContent, r.children[1].textContent]));
  expect(await kv("Daemon")).toEqual([
    ["mode", "this app hosts the core and the local API"],
    ["api", "127.0.0.1:41234 (pid 4242, v0.1.1)"],
  ]);
  expect(await kv("This machine")).toEqual([
    ["platform", "linux"],
    ["lan ip", "192.168.1.20"],
    ["mdns", "announcing, local resolution ok"],
    ["data dir", system.data_dir],
    ["config", system.config_path],
    ["hosts file", "/etc/hosts"],
  ]);
  await card(page, "Projects as code").getByText(`${system.data_dir}/projects`).waitFor();
  expect(await card(page, "Projects as code").locator("pre").textContent()).toBe(
    "name: Shop\nservices:\n  web:\n    target: 3000\n    endpoints:\n      - url: shop.local\n        wildcard: true\n      - provider: cloudflare\n        autostart: true",
  );
  // A declared project shows its file, and no Rename or Delete.
  const docs = card(page, "Projects").locator(".project-line", { hasText: "Docs" });
  await docs.getByText("/home/dev/code/docs/bramblecot.yml").waitFor();
  expect(await docs.getByRole("button").count()).toBe(0);
  expect(await card(page, "Projects").locator(".project-line", { hasText: "Shop" }).locator(".chip").textContent()).toBe("3 endpoints");
  await card(page, "Startup").getByText("Starts hidden in the tray, so domains and autostart tunnels come up with the machine.").waitFor();
  await screenshot(page, "settings");
  await page.locator(".page-scroll").evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await screenshot(page, "settings-bottom");
  expect(faults).toEqual([]);
  await page.close();
});

test("Save changes: enabled by an edit, off again when equal; ports clamp, text is refused", async () => {
  const { page, faults } = await open(desktop());
  const save = page.getByRole("button", { name: "Save changes" });
  await save.waitFor();
  expect(await save.isDisabled()).toBe(true);
  expect(await save.getAttribute("title")).toBe("Nothing has changed");
  const http = page.getByRole("textbox", { name: "HTTP port" });
  await http.fill("8080");
  expect(await save.isDisabled()).toBe(false);
  expect(await save.getAttribute("title")).toBe("Apply the changes below");
  await http.fill("80");
  expect(await save.isDisabled()).toBe(true);
  await http.fill("70000");
  expect(await http.inputValue()).toBe("65535");
  await http.fill("abc");
  await page.getByText("A port is a whole number from 0 to 65535.").waitFor();
  expect(await http.getAttribute("aria-invalid")).toBe("true");
  expect(await save.isDisabled()).toBe(true);
  await http.fill("8080");
  await page.getByRole("button", { name: "Route local domains" }).click();
  await page.getByRole("textbox", { name: "Binary path override" }).fill("  /opt/cf/cloudflared ");
  await save.click();
  await expect.poll(() => toast(page).textContent()).toBe("Settings saved");
  expect((await calls(page, "update_settings"))[0].args).toEqual({
    settings: settings({ http_port: 8080, proxy_enabled: false, cloudflared_path: "/opt/cf/cloudflared" }),
  });
  await expect.poll(() => save.isDisabled()).toBe(true);

  // A refusal shows the program's text.
  await http.fill("81");
  await fail_once(page, "update_settings", "cannot write /x/config.json: No space left on device");
  await save.click();
  await page.getByRole("alert").getByText("cannot write /x/config.json: No space left on device").waitFor();
  expect(faults).toEqual([]);
  await page.close();
});

test("the updater: checking, downloading with the size, installed, restart", async () => {
  const { page, faults } = await open(
    desktop({ "shell:updater.check": { version: "0.2.0", current_version: "0.1.1", date: null, body: null } }),
  );
  await page.evaluate(() => (window as any).__mock.hold("shell:updater.download_and_install"));
  const button = card(page, "Updates").getByRole("button");
  await button.click();
  await button.getByText("Downloading 0.2.0…").waitFor();
  expect(await button.isDisabled()).toBe(true);
  await emit(page, { event: "Started", content_length: 3670016 }, "updater-progress");
  for (let i = 0; i < 7; i++) await emit(page, { event: "Progress", chunk_length: 524288 }, "updater-progress");
  await button.getByText("Downloading 0.2.0… 3.5 MB").waitFor();
  await emit(page, { event: "Finished" }, "updater-progress");
  await button.getByText("Installed, restarting…").waitFor();
  await page.evaluate(() => (window as any).__mock.release("shell:updater.download_and_install", null));
  await expect.poll(async () => (await calls(page, "shell:process.restart")).length).toBe(1);

  // No update: a toast, and the button is back.
  await page.reload();
  await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Settings/ }).click();
  await set_answer(page, "shell:updater.check", null);
  await card(page, "Updates").getByRole("button", { name: "Check for updates" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Bramblecot is up to date");
  await fail_once(page, "shell:updater.check", "the update's signature does not verify");
  await card(page, "Updates").getByRole("button", { name: "Check for updates" }).click();
  await page.getByRole("alert").getByText("the update's signature does not verify").waitFor();
  expect(await card(page, "Updates").getByRole("button").textContent()).toBe("Check for updates");
  expect(faults).toEqual([]);
  await page.close();
});

test("start at login, links, reload and the project actions", async () => {
  const { page, faults } = await open(
    desktop({
      set_autostart: null,
      link_dir: { files: 1, domains: 2, tunnels: 1, errors: [] },
      unlink_dir: null,
      reload_projects: {
        files: 1,
        domains: 1,
        tunnels: 2,
        errors: ["shop.yml: line 3: unknown key `x`", "a stray ` stays", "`b.yml`: bad"],
      },
      list_projects: [project("Shop", { domains: 1, tunnels: 0 })],
      create_project: null,
      rename_project: null,
      delete_project: null,
    }),
  );
  await page.getByRole("button", { name: "Start Bramblecot at login" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Bramblecot will start at login");
  expect((await calls(page, "set_autostart"))[0].args).toEqual({ enabled: true });

  const code = card(page, "Projects as code");
  expect(await code.getByRole("button", { name: "Link" }).isDisabled()).toBe(true);
  await code.getByRole("textbox", { name: "Folder" }).fill(" ~/code/shop ");
  await set_answer(page, "links", ["/home/dev/code/shop"]);
  await code.getByRole("textbox", { name: "Folder" }).press("Enter");
  await expect.poll(() => toast(page).textContent()).toBe("Linked: 2 local domains, 1 public URL");
  expect((await calls(page, "link_dir"))[0].args).toEqual({ path: "~/code/shop" });
  await code.getByText("/home/dev/code/shop", { exact: true }).waitFor();
  await code.getByRole("button", { name: "Unlink" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Unlinked. The file was left alone.");
  await code.getByRole("button", { name: "Reload" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("1 project file: 1 domain, 2 public URLs");
  // One message a line, each read on its own: the stray backtick of one
  // takes nothing from the next.
  const reloaded = page.getByRole("alert").first();
  expect(await reloaded.locator(":scope > div").allTextContents()).toEqual([
    "shop.yml: line 3: unknown key x",
    "a stray ` stays",
    "b.yml: bad",
  ]);
  expect(await reloaded.locator("code").allTextContents()).toEqual(["x", "b.yml"]);

  const projects = card(page, "Projects");
  await projects.getByRole("button", { name: "New project" }).click();
  await projects.getByRole("textbox", { name: "Project name" }).fill("  Blog ");
  await projects.getByRole("button", { name: "Create" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Project created");
  expect((await calls(page, "create_project"))[0].args).toEqual({ name: "Blog" });
  expect(await projects.getByRole("textbox", { name: "Project name" }).count()).toBe(0);

  // Renaming: a refusal keeps the input; Escape abandons it.
  await projects.getByRole("button", { name: "Rename" }).click();
  const input = projects.getByRole("textbox", { name: "New name for Shop" });
  await input.fill("Docs");
  await fail_once(page, "rename_project", "project `Docs` already exists");
  await input.press("Enter");
  await projects.getByRole("alert").getByText("project Docs already exists").waitFor();
  expect(await input.count()).toBe(1);
  await input.press("Escape");
  expect(await input.count()).toBe(0);
  expect(await page.getByRole("dialog").count()).toBe(0);

  await projects.getByRole("button", { name: "Delete" }).click();
  const confirm = page.getByRole("dialog", { name: "Delete Shop?" });
  await confirm
    .getByText("The 1 endpoint filed under it stays exactly as it is; it simply stops belonging to a project.")
    .waitFor();
  await confirm.getByRole("button", { name: "Delete project" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Project deleted");
  expect(faults).toEqual([]);
  await page.close();
});

test("the account card: sign-up check, sign-in with a trimmed key, signed in, another backend", async () => {
  const signedIn = { ...account, signed_in: true, email: "dev@example.com", urls: 2, base_domain: "bramble.dev" };
  const { page, faults } = await open(desktop({ account_login: signedIn, account_set_api_base: null, account_logout: null }));
  const acct = card(page, "Account");
  await acct.getByRole("button", { name: "Create account" }).click();
  await acct.getByText("Enter the e-mail address the account key should be sent to.").waitFor();
  expect(await calls(page, "account_signup")).toEqual([]);
  await acct.getByRole("button", { name: "I have an account key" }).click();
  await acct.getByRole("textbox", { name: "Account key" }).fill("  bc_live_123  ");
  await acct.getByRole("button", { name: "Use another backend" }).click();
  await screenshot(page, "settings-account-signed-out");
  await acct.getByRole("textbox", { name: "Backend URL" }).fill("  ");
  await acct.getByRole("button", { name: "Set" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Backend updated");
  expect((await calls(page, "account_set_api_base"))[0].args).toEqual({ base: null });

  await set_answer(page, "account", signedIn);
  await acct.getByRole("textbox", { name: "Account key" }).press("Enter");
  await expect.poll(() => toast(page).textContent()).toBe("Signed in");
  expect((await calls(page, "account_login"))[0].args).toEqual({ accountKey: "bc_live_123" });
  await acct.getByText("2 used under *.bramble.dev").waitFor();
  // The Sidebar follows at once through the account-changed signal.
  await page.locator(".status-row", { hasText: "Account" }).getByText("signed in", { exact: true }).waitFor();
  await set_answer(page, "account", { ...signedIn, urls: null, error: "cannot reach https://api.bramblecot.com: timed out" });
  await acct.getByRole("button", { name: "Refresh" }).click();
  await acct.getByText("unknown", { exact: true }).waitFor();
  await acct.locator(".tone-warn").getByText("cannot reach https://api.bramblecot.com: timed out").waitFor();
  await screenshot(page, "settings-account-signed-in");
  expect(faults).toEqual([]);
  await page.close();
});

test("before the settings are read only the heading and the error show", async () => {
  const r = await open_with_mock(suite.browser, suite.url, desktop({}));
  // The frame reads the settings at start too: the failure is for the page's read.
  await r.page.getByRole("navigation", { name: "Sections" }).waitFor();
  await fail_once(r.page, "get_settings", "cannot read /x/config.json: Permission denied");
  await r.page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Settings/ }).click();
  await r.page.getByRole("alert").getByText("cannot read /x/config.json: Permission denied").waitFor();
  expect(await r.page.locator(".settings-card").count()).toBe(0);
  await r.page.close();
});

test("without the start-at-login facility the switch is off and says so; pressing it shows the refusal", async () => {
  const { page } = await open(desktop({ get_autostart: undefined, daemon_info: null }));
  const startup = card(page, "Startup");
  await startup.getByText("Not available on this platform.").waitFor();
  expect(await startup.getByRole("button").getAttribute("aria-pressed")).toBe("false");
  await startup.getByRole("button").click();
  await page.getByRole("alert").getByText("Command set_autostart not found").waitFor();
  await card(page, "Daemon").getByText("not running").waitFor();
  await page.close();
});

async function tour(answers: Answers): Promise<{ page: Page; faults: string[] }> {
  const r = await open_with_mock(suite.browser, suite.url, desktop({ get_settings: settings({ onboarded: false }), ...answers }));
  await r.page.getByText("1 / 3 · Share").waitFor();
  return r;
}

test("the tour: share with its checks, the URL when Cloudflare answers, a domain, trust, an account", async () => {
  const quick = tunnel({ id: "44444444-4444-4444-8444-444444444444", name: "localhost:5173", port: 5173 });
  const { page, faults } = await tour({
    ca_info: { ...ca, installed: false },
    system_info: { ...system, mdns_available: false },
    add_tunnel: quick.config,
    start_tunnel: null,
    add_domain: { id: "d", host: "myapp.local", port: 3000 },
    install_ca: "Installed Bramblecot Local CA",
    account_signup: { ...account, signed_in: true, email: "dev@example.com" },
  });
  await screenshot(page, "tour-1-share");
  const port = page.getByRole("textbox", { name: "Port" });
  for (const bad of ["0", "65536", "3.5", "abc"]) {
    await port.fill(bad);
    await page.getByRole("button", { name: "Share it" }).click();
    await page.getByRole("alert").getByText("A port is a number between 1 and 65535.").waitFor();
  }
  expect(await calls(page, "add_tunnel")).toEqual([]);
  // The core lists the tunnel it made and started.
  await set_answer(page, "list_tunnels", [{ ...quick, status: { ...quick.status, state: "starting" } }]);
  await port.fill("5173");
  await port.press("Enter");
  await page.getByText("Waiting for Cloudflare to publish the address…").waitFor();
  expect((await calls(page, "add_tunnel"))[0].args).toEqual({ name: "localhost:5173", port: 5173, kind: { kind: "quick" }, autostart: false });
  expect(await port.isDisabled()).toBe(true);
  await set_answer(page, "list_tunnels", [{ ...quick, status: { ...quick.status, state: "running", public_url: "https://calm-river-fox.trycloudflare.com" } }]);
  await emit(page, { type: "tunnel_changed", id: quick.config.id });
  await page.getByRole("button", { name: "https://calm-river-fox.trycloudflare.com" }).waitFor();
  expect(await page.getByRole("button", { name: "Next" }).getAttribute("class")).toContain("btn-primary");
  await screenshot(page, "tour-1-shared");

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("2 / 3 · Local HTTPS").waitFor();
  const name = page.getByRole("textbox", { name: "Name" });
  await name.fill("  ");
  await page.getByRole("button", { name: "Add it" }).click();
  await page.getByRole("alert").getByText("A name is required.").waitFor();
  await page.getByText("This machine does not advertise").waitFor();
  await screenshot(page, "tour-2-local-https");
  await name.fill("myapp");
  await page.getByRole("button", { name: "Add it" }).click();
  // The line names the port the domain was actually given.
  await page.getByText("https://myapp.local", { exact: true }).waitFor();
  expect(await page.locator(".small", { hasText: "now reaches port" }).textContent()).toBe("https://myapp.local now reaches port 3000.");
  expect((await calls(page, "add_domain"))[0].args).toEqual({ host: "myapp", target: "5173" });
  await set_answer(page, "ca_info", ca);
  await page.getByRole("button", { name: "Trust the local CA" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Installed Bramblecot Local CA");
  await page.getByText("The local certificate authority is trusted — local HTTPS is green in your browser.").waitFor();

  await page.getByRole("button", { name: "Next" }).click();
  await page.getByText("3 / 3 · Account").waitFor();
  await screenshot(page, "tour-3-account");
  await page.getByRole("textbox", { name: "Email" }).fill("no-at-sign");
  await page.getByRole("button", { name: "Create the account" }).click();
  await page.getByRole("alert").getByText("An e-mail address is needed: the account key is mailed to it.").waitFor();
  await page.getByRole("textbox", { name: "Email" }).fill(" dev@example.com ");
  await page.getByRole("textbox", { name: "Email" }).press("Enter");
  await page.getByText(/^Signed in as dev@example.com\./).waitFor();
  expect((await calls(page, "account_signup"))[0].args).toEqual({ email: "dev@example.com" });
  await page.getByRole("button", { name: "Back" }).waitFor();
  await page.getByRole("button", { name: "Start using it" }).click();
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  expect((await calls(page, "update_settings"))[0].args).toEqual({ settings: settings({ onboarded: true }) });
  expect(faults).toEqual([]);
  await page.close();
});

test("the tour: a tunnel that fails shows its message; a domain for the port text abc targets 3000", async () => {
  const quick = tunnel({ id: "55555555-5555-4555-8555-555555555555", name: "localhost:3000" });
  const { page, faults } = await tour({ add_tunnel: quick.config, start_tunnel: null, add_domain: { id: "d", host: "myapp.local", port: 3000 } });
  await page.getByRole("button", { name: "Share it" }).click();
  await set_answer(page, "list_tunnels", [{ ...quick, status: { ...quick.status, state: "error", message: "cloudflared not found" } }]);
  await emit(page, { type: "tunnel_changed", id: quick.config.id });
  await page.getByRole("alert").getByText("cloudflared not found").waitFor();
  expect(await page.getByText("Waiting for Cloudflare").count()).toBe(0);
  await page.getByRole("button", { name: "Next" }).click();
  await page.getByRole("button", { name: "Back" }).click();
  await page.getByText("1 / 3 · Share").waitFor();
  // The port field is locked once a tunnel was made; a fresh tour is needed for "abc".
  await page.close();

  const second = await tour({ add_domain: { id: "d", host: "myapp.local", port: 3000 } });
  await second.page.getByRole("textbox", { name: "Port" }).fill("abc");
  await second.page.getByRole("button", { name: "Next" }).click();
  await second.page.getByRole("button", { name: "Add it" }).click();
  await second.page.getByText("now reaches port", { exact: false }).waitFor();
  expect((await calls(second.page, "add_domain"))[0].args).toEqual({ host: "myapp", target: "3000" });
  expect(second.faults).toEqual([]);
  expect(faults).toEqual([]);
  await second.page.close();
});

test("skipping the tour at the first step stores onboarded", async () => {
  const { page } = await tour({});
  await page.getByRole("button", { name: "Skip the tour" }).click();
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  expect((await calls(page, "update_settings"))[0].args).toEqual({ settings: settings({ onboarded: true }) });
  await page.close();
});
