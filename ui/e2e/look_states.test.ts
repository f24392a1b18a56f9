// How the pages look in the states a real core rarely shows: a narrow window,
// long names, failures and warnings. Kept as screenshots to be looked at.
import { expect, test } from "vitest";
import { fail_once, nav, open_with_mock, page_server, screenshot } from "./harness";
import { desktop, domain, proxy, tunnel } from "./fixtures";
import { answer_requests, at, exchange, summary_of } from "./exchanges";

const it = page_server();

const LONG_HOST = "a-very-long-service-name-for-the-storefront-preview.local";

test("Requests in a narrow window, long hosts and paths, a failed open", async () => {
  const exchanges = [
    exchange(3, { started_at: at(5), host: LONG_HOST, path: "/api/v2/customers/8c7d1f2e/orders?expand=items,payments&sort=-created", status: 200 }),
    exchange(2, { started_at: at(9), host: "calm-river-fox.trycloudflare.com", public: true, country: "DE", path: "/", status: 302 }),
    exchange(1, { started_at: at(12), method: "OPTIONS", path: "/" + "x".repeat(300), status: 204 }),
  ];
  const { page, faults } = await open_with_mock(it.browser, it.url, desktop({ list_request_summaries: exchanges.map(summary_of) }));
  await page.setViewportSize({ width: 1000, height: 680 });
  await answer_requests(page, exchanges);
  await nav(page, /Requests/).click();
  await page.getByRole("listbox", { name: "Captured requests" }).waitFor();
  await page.locator('[role="option"][data-id="3"]').click();
  await page.locator(".detail-head").waitFor();
  await screenshot(page, "look-inspector-narrow");
  await fail_once(page, "get_request", "request 1 is gone");
  await page.locator('[role="option"][data-id="1"]').click();
  await page.getByRole("alert").getByText("request 1 is gone").waitFor();
  await screenshot(page, "look-inspector-narrow-error");
  expect(faults).toEqual([]);
  await page.close();
});

test("Public URLs: no cloudflared, a tunnel in error, long names, its logs", async () => {
  const logs = Array.from({ length: 60 }, (_, i) => `2026-05-01T10:00:${String(i).padStart(2, "0")}Z INF line ${i} ${"detail ".repeat(i % 4 ? 3 : 30)}`);
  const answers = desktop({
    cloudflared_info: { path: null, version: null },
    list_tunnels: [
      tunnel(
        { name: "storefront-preview-for-the-marketing-team-and-the-agency", port: 51730 },
        { state: "error", message: "cloudflared exited with status 1: failed to request quick Tunnel: Post \"https://api.trycloudflare.com/tunnel\": dial tcp: lookup api.trycloudflare.com: no such host", logs },
      ),
    ],
  });
  const { page, faults } = await open_with_mock(it.browser, it.url, answers);
  await page.setViewportSize({ width: 1000, height: 680 });
  await page.getByRole("heading", { level: 1, name: "Public URLs" }).waitFor();
  await page.getByText("cloudflared was not found.", { exact: false }).waitFor();
  await screenshot(page, "look-public-urls-narrow-error");
  await page.getByRole("button", { name: /^Logs of / }).click();
  await page.getByRole("dialog", { name: /^Logs · / }).waitFor();
  await screenshot(page, "look-public-urls-logs");
  expect(faults).toEqual([]);
  await page.close();
});

test("Local domains: proxy errors, an action's output, long names, never-read status", async () => {
  const answers = desktop({
    proxy_status: proxy({ running: false, errors: ["could not bind 127.0.0.1:80: Permission denied", "could not bind 127.0.0.1:443: Address already in use"] }),
    list_domains: [domain({ host: LONG_HOST, target_host: "192.168.100.200", port: 51730 }), domain({ host: "api.test", proxy: false })],
    sync_hosts: "Wrote 2 names to /etc/hosts:\n  127.0.0.1 api.test\n  127.0.0.1 " + LONG_HOST,
    hosts_in_sync: false,
  });
  const { page, faults } = await open_with_mock(it.browser, it.url, answers);
  await page.setViewportSize({ width: 1000, height: 680 });
  await nav(page, /Local domains/).click();
  await page.getByRole("heading", { level: 1, name: "Local domains" }).waitFor();
  await page.getByRole("button", { name: "Fix it" }).click();
  await page.getByText("Wrote 2 names", { exact: false }).waitFor();
  await screenshot(page, "look-local-domains-narrow");
  await page.locator(".page-scroll").evaluate((e) => e.scrollTo(0, e.scrollHeight));
  await screenshot(page, "look-local-domains-narrow-rows");
  expect(faults).toEqual([]);
  await page.close();
});

test("Settings when the settings cannot be read", async () => {
  const { page, faults } = await open_with_mock(it.browser, it.url, desktop());
  await fail_once(page, "get_settings", "reading settings: config.json: unexpected end of input");
  await nav(page, /Settings/).click();
  await page.getByRole("alert").waitFor();
  await screenshot(page, "look-settings-unreadable");
  expect(faults).toEqual([]);
  await page.close();
});
