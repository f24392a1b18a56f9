import { expect, test } from "vitest";
import { open_with_mock, screenshot, page_server } from "./harness";
import { desktop, domain, project, proxy, summary, tunnel } from "./fixtures";

const it = page_server();

test("the frame at its first size and maximised", async () => {
  const answers = desktop({
    list_projects: [project("Shop", { domains: 1, tunnels: 2 })],
    list_tunnels: [
      tunnel({ name: "storefront", project: "Shop" }, { state: "running", public_url: "https://calm-river-fox.trycloudflare.com" }),
      tunnel({ name: "api", project: "Shop", port: 4000 }),
    ],
    list_domains: [domain({ host: "shop.local", project: "Shop" })],
    list_request_summaries: Array.from({ length: 8 }, (_, i) =>
      summary(i + 1, { project: "Shop", status: i === 2 ? 404 : i === 5 ? 502 : 200 }),
    ),
    proxy_status: proxy({ http_port: 8080, https_port: 8443, public_http_port: 8080, public_https_port: 8443 }),
  });
  const { page, faults } = await open_with_mock(it.browser, it.url, answers);
  await page.getByRole("navigation", { name: "Sections" }).waitFor();
  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("heading", { level: 1, name: "Shop" }).waitFor();
  await page.getByText("Recent traffic").waitFor();
  await screenshot(page, "project-1180x760");
  await page.getByRole("button", { name: "Rules", exact: true }).click();
  await page.getByRole("dialog", { name: "Rules for Shop" }).getByLabel("Header rules").fill("X-Env: staging\nbad line");
  await screenshot(page, "project-rules-sheet-1180x760");
  await page.keyboard.press("Escape");
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.evaluate(() => document.documentElement.setAttribute("data-maximized", "true"));
  await screenshot(page, "project-maximised");
  expect(faults).toEqual([]);
});
