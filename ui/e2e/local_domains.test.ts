// The Local domains page against the mock host.
import { expect, test } from "vitest";
import type { Page } from "playwright-core";
import { calls, emit, open_with_mock, screenshot, set_answer, type Answers, page_server } from "./harness";
import { ca, desktop, domain, project, proxy, system } from "./fixtures";

const suite = page_server();

const PORTS = { enabled: false, method: "setcap", redirected: false, can_enable: true, restart_required: false, hint: "Lets Bramblecot bind 80 and 443" };

async function open(answers: Answers): Promise<{ page: Page; faults: string[] }> {
  const r = await open_with_mock(suite.browser, suite.url, { ports_status: PORTS, ...answers });
  await r.page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Local domains/ }).click();
  await r.page.getByRole("heading", { level: 1, name: "Local domains" }).waitFor();
  return r;
}

const toast = (page: Page) => page.locator(".toast-text");
const card = (page: Page, caption: string) => page.locator(".status-card", { has: page.getByText(caption, { exact: true }) });

test("empty: the status cards, adding with a blank name, adding in a project", async () => {
  const added = domain({ host: "myapp.local", port: 5173 });
  const { page, faults } = await open(
    desktop({
      list_projects: [project("Shop")],
      proxy_status: proxy({ http_port: 8080, https_port: 8443, public_http_port: null, public_https_port: null }),
      ca_info: { ...ca, installed: false },
      system_info: { ...system, mdns_resolves_locally: false },
      hosts_in_sync: false,
      add_domain: added,
      update_domain: null,
    }),
  );
  await page.getByText("Give your dev server a name").waitFor();
  expect(await card(page, "Addresses").locator(".status-card-value").textContent()).toBe("http 8080 · https 8443Use 80 and 443");
  expect(await card(page, "Addresses").getByRole("button", { name: "Use 80 and 443" }).getAttribute("title")).toBe(PORTS.hint);
  await card(page, "Certificate").getByText("Not trusted yet").waitFor();
  await card(page, "Who can find them").getByText("This machine is behind").waitFor();
  await card(page, "Who can find them").getByRole("button", { name: "Fix it" }).waitFor();
  await screenshot(page, "local-domains-empty");

  await page.getByRole("button", { name: "Add domain" }).click();
  await page.getByText("Enter a name, such as myapp.").waitFor();
  expect(await page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("myapp");
  expect(await calls(page, "add_domain")).toEqual([]);

  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Local domains/ }).click();
  await page.getByRole("textbox", { name: "Domain" }).fill(" myapp ");
  await page.getByRole("textbox", { name: "Target" }).fill("5173");
  await page.getByRole("textbox", { name: "Target" }).press("Enter");
  await expect.poll(() => toast(page).textContent()).toBe("Domain added");
  expect((await calls(page, "add_domain"))[0].args).toEqual({ host: "myapp", target: "5173" });
  expect((await calls(page, "update_domain"))[0].args).toEqual({ config: { ...added, project: "Shop" } });
  expect(await page.getByRole("textbox", { name: "Domain" }).inputValue()).toBe("");
  expect(await page.getByRole("textbox", { name: "Target" }).inputValue()).toBe("5173");
  expect(faults).toEqual([]);
  await page.close();
});

test("actions with a text answer show it as output; a proxy change reads the status at once", async () => {
  const { page, faults } = await open(
    desktop({
      ca_info: { ...ca, installed: false },
      install_ca: "Installed Bramblecot Local CA into sql:/home/dev/.pki/nssdb",
      list_domains: [domain()],
    }),
  );
  await card(page, "Certificate").getByRole("button", { name: "Trust" }).click();
  await page.getByText("Installed Bramblecot Local CA into sql:/home/dev/.pki/nssdb").waitFor();
  expect(await page.locator(".tone-ok pre").count()).toBe(1);
  // Hosts in step and names that resolve: nothing to fix.
  expect(await page.getByRole("button", { name: "Fix it" }).count()).toBe(0);

  await set_answer(page, "proxy_status", proxy({ running: false }));
  await emit(page, { type: "proxy_changed" });
  await card(page, "Addresses").getByText("Not answering").waitFor();
  await card(page, "Addresses").getByText("Your local domains do not answer. Turn the proxy on in Settings.").waitFor();
  expect(faults).toEqual([]);
  await page.close();
});

test("rows: addresses, chips, groups, the LAN line, settings and removal", async () => {
  const shop = domain({ host: "shop.local", project: "Shop", wildcard: true, headers: [{ name: "X-A", value: "1", mode: "set" }] });
  const api = domain({ host: "api.test", port: 4000, target_host: "192.168.1.30", headers: [1, 2, 3].map((i) => ({ name: `X-${i}`, value: "v", mode: "set" as const })), basic_auth: ["a:b"] });
  const direct = domain({ host: "direct.local", proxy: false, port: 5173, inspect: false });
  const declared = domain({ host: "docs.local", project: "Docs", source: "/home/dev/code/docs/bramblecot.yml" });
  const { page, faults } = await open(
    desktop({
      list_domains: [shop, api, direct, declared],
      list_projects: [project("Shop"), project("Docs", { source: declared.source })],
      proxy_status: proxy({ http_port: 8080, public_http_port: 80, https_port: 8443, public_https_port: 443 }),
      ports_status: { ...PORTS, enabled: true, restart_required: true },
      update_domain: null,
      remove_domain: null,
    }),
  );
  const row = (host: string) => page.locator(".domain-row", { has: page.locator(".url-link", { hasText: host }) });
  await row("shop.local").waitFor();
  expect(await row("shop.local").locator(".url-link").textContent()).toBe("https://shop.local");
  expect(await row("shop.local").locator(".chip").allTextContents()).toEqual(["https", "wildcard", "1 header rule"]);
  expect(await row("api.test").locator(".chip").allTextContents()).toEqual(["https", "auth", "3 header rules"]);
  expect(await row("api.test").locator(".mono11").textContent()).toBe("→ http://192.168.1.30:4000");
  expect(await row("direct.local").locator(".url-link").textContent()).toBe("http://direct.local:5173");
  expect(await row("direct.local").locator(".chip").allTextContents()).toEqual(["direct", "not recorded"]);
  expect(await page.locator(".group-head .eyebrow").allTextContents()).toEqual(["Docs", "Shop", "Added in the app"]);
  await card(page, "Addresses").getByRole("button", { name: "Restart to apply" }).waitFor();
  // The LAN line names the bound port, not the public one.
  await page.getByText("http://192.168.1.20:8080", { exact: true }).waitFor();
  await screenshot(page, "local-domains-filled");

  // Settings: a bad target stays in the sheet; a good one is sent parsed.
  await row("shop.local").getByRole("button", { name: "Settings for shop.local" }).click();
  const sheet = page.getByRole("dialog", { name: "Domain · shop.local" });
  expect(await sheet.getByRole("textbox", { name: "Target" }).inputValue()).toBe("http://localhost:3000");
  await screenshot(page, "local-domains-settings");
  await sheet.getByRole("textbox", { name: "Target" }).fill(":3000");
  await sheet.getByRole("button", { name: "Save" }).click();
  await sheet.getByRole("alert").getByText('":3000": missing host').waitFor();
  await sheet.getByRole("textbox", { name: "Target" }).fill("https://localhost:5173/");
  await sheet.getByRole("button", { name: "Answer for subdomains too" }).click();
  await sheet.getByRole("button", { name: "Save" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Domain saved");
  expect((await calls(page, "update_domain"))[0].args.config).toEqual({
    ...shop,
    wildcard: false,
    target_host: "127.0.0.1",
    port: 5173,
    target_tls: true,
  });

  // A declared domain: the project is decided by its file, and so is removal.
  await row("docs.local").getByRole("button", { name: "Settings for docs.local" }).click();
  const docs = page.getByRole("dialog", { name: "Domain · docs.local" });
  await docs.getByText("Decided by /home/dev/code/docs/bramblecot.yml.").waitFor();
  await docs.getByText(/for Docs\. Changes saved here hold until the next reload/).waitFor();
  await page.keyboard.press("Escape");
  await row("docs.local").getByRole("button", { name: "Remove docs.local" }).click();
  const confirm = page.getByRole("dialog", { name: "Remove docs.local?" });
  await confirm.getByText(/^docs.local is declared in \/home\/dev\/code\/docs\/bramblecot.yml, so removing it here lasts/).waitFor();
  await confirm.getByRole("button", { name: "Remove domain" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Domain removed");
  expect((await calls(page, "remove_domain"))[0].args).toEqual({ id: declared.id });
  expect(faults).toEqual([]);
  await page.close();
});
