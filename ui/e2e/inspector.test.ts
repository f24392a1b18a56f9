// The Requests page against the mock host.
import { readFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import { resolve } from "node:path";
import { expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { calls, emit, fail_once, in_view, open_with_mock, screenshot, set_answer, type Answers, page_server } from "./harness";
import { account, desktop, project } from "./fixtures";
import { answer_requests, at, clipboard_writes, exchange, resolve_request, summary_of, traffic } from "./exchanges";
import type { CapturedRequest } from "../src/lib/types";

const suite = page_server();

const GOLDEN = resolve(__dirname, "golden");
const toast = (page: Page) => page.locator(".toast-text");
const list = (page: Page) => page.getByRole("listbox", { name: "Captured requests" });
const row = (page: Page, id: number) => page.locator(`[role="option"][data-id="${id}"]`);
const selectedId = (page: Page) => list(page).locator('[aria-selected="true"]').getAttribute("data-id");

async function open(answers: Answers, exchanges: CapturedRequest[]): Promise<{ page: Page; faults: string[] }> {
  const r = await open_with_mock(suite.browser, suite.url, { ...answers, list_request_summaries: exchanges.map(summary_of) });
  // Wide enough for the rows' country and duration columns.
  await r.page.setViewportSize({ width: 1320, height: 820 });
  await answer_requests(r.page, exchanges);
  await r.page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Requests/ }).click();
  await r.page.getByRole("heading", { level: 1, name: "Requests" }).waitFor();
  return r;
}

test("empty, then filled: groups, host choices, filters and the count", async () => {
  const { page, faults } = await open(desktop(), []);
  await page.getByText("No request captured yet").waitFor();
  expect(await page.getByRole("button", { name: "Share" }).isDisabled()).toBe(true);
  expect(await page.getByRole("button", { name: "Clear" }).isDisabled()).toBe(true);
  await screenshot(page, "inspector-empty");

  const x = traffic();
  await set_answer(page, "list_request_summaries", x.map(summary_of));
  await emit(page, { type: "request_captured", id: 12 });
  await list(page).waitFor();
  const groups = list(page).getByRole("group");
  expect(await groups.count()).toBe(2);
  expect(await groups.nth(0).getByRole("option").count()).toBe(5);
  expect(await groups.nth(1).getByRole("option").count()).toBe(2);
  expect(await page.locator(".inspector-count").textContent()).toBe("7/7");
  const domain = page.getByRole("combobox", { name: "Filter by domain" });
  expect(await domain.locator("optgroup").evaluateAll((gs) => gs.map((g) => [g.getAttribute("label"), [...g.children].map((o) => o.textContent)]))).toEqual([
    ["Public URLs", ["calm-river-fox.trycloudflare.com"]],
    ["Local domains", ["shop.local"]],
  ]);
  expect(await page.getByRole("combobox", { name: "Filter by method" }).locator("option").allTextContents()).toEqual([
    "All methods",
    "DELETE",
    "GET",
    "POST",
  ]);
  expect(await row(page, 9).locator(".chip").textContent()).toBe("error");
  expect(await row(page, 10).getByText("Public URL,").count()).toBe(1);
  await screenshot(page, "inspector-filled");

  const filter = page.getByRole("searchbox", { name: "Filter requests" });
  await filter.fill("api");
  expect(await page.locator(".inspector-count").textContent()).toBe("1/7");
  await filter.fill("");
  await page.getByRole("group", { name: "Filter by status" }).getByRole("button", { name: "4xx" }).click();
  expect(await list(page).getByRole("option").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-id")))).toEqual(["11"]);
  await page.getByRole("group", { name: "Filter by status" }).getByRole("button", { name: "Errors" }).click();
  expect(await list(page).getByRole("option").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-id")))).toEqual(["9"]);
  await filter.fill("nothing-like-this");
  await page.getByText("No captured request matches “nothing-like-this”.").waitFor();
  await page.getByRole("button", { name: "Clear filters" }).click();
  expect(await page.locator(".inspector-count").textContent()).toBe("7/7");
  expect(faults).toEqual([]);
  await page.close();
});

test("the detail: both sides, placeholders, an image body, facts", async () => {
  const { page, faults } = await open(desktop(), traffic());
  await page.getByText("Select a request. Arrow keys move, Enter replays.").waitFor();
  await row(page, 7).click();
  const detail = page.locator(".detail");
  await detail.getByText("Body · 2.0 KB · gzip decoded · truncated").waitFor();
  expect(await detail.locator(".body-view").textContent()).toBe('{\n  "ok": true,\n  "items": [\n    1,\n    2\n  ]\n}');
  // The page shows header values in full; only copies are redacted.
  await detail.getByText("sid=1", { exact: true }).waitFor();
  await detail.getByRole("button", { name: "Request" }).click();
  await detail.getByText("Bearer abc", { exact: true }).waitFor();
  await detail.getByText("Body · 3 B").waitFor();
  await screenshot(page, "inspector-detail-request");

  await row(page, 12).click();
  await detail.getByText("empty", { exact: true }).waitFor();
  await detail.getByRole("button", { name: "Response" }).click();

  await row(page, 9).click();
  await detail.getByRole("alert").getByText("connection refused").waitFor();
  expect(await detail.locator(".header-table").count()).toBe(0);
  await detail.getByText("none", { exact: true }).waitFor();

  await row(page, 8).click();
  const replay = detail.getByRole("button", { name: "Replay" });
  await detail.getByText("websocket", { exact: true }).waitFor();
  expect(await replay.isDisabled()).toBe(true);
  expect(await replay.getAttribute("title")).toBe("A websocket cannot be replayed");
  await list(page).focus();
  await row(page, 8).press("Enter");
  // The list handles its keys in order, and a replay would have asked the
  // host at once: once the ArrowDown after it has moved the selection, the
  // Enter has been handled.
  await row(page, 8).press("ArrowDown");
  await expect.poll(() => selectedId(page)).toBe("7");
  expect(await calls(page, "replay_request")).toEqual([]);

  await row(page, 10).click();
  const img = detail.getByRole("img", { name: "Response body, rendered as an image" });
  await img.waitFor();
  expect((await img.getAttribute("src"))!.startsWith("data:image/webp;base64,")).toBe(true);
  await expect.poll(() => img.evaluate((i: HTMLImageElement) => i.complete && i.naturalWidth > 0)).toBe(true);
  const facts = await detail.locator(".facts tr").evaluateAll((rs) => rs.map((r) => [r.children[0].textContent, r.children[1].textContent]));
  expect(facts.slice(0, 3)).toEqual([
    ["source", "public URL · storefront"],
    ["client", "203.0.113.7 · FR"],
    ["target", "http://127.0.0.1:3000"],
  ]);
  // Recorded 30 s before the page opened; a slow run may see it a minute old.
  expect(facts[3][1]).toMatch(/ · (just now|\d+ min ago) · .+ · #10$/);
  await screenshot(page, "inspector-detail-image");
  expect(faults).toEqual([]);
  await page.close();
});

test("keyboard: moves from a filtered-out selection, Home, End, Enter replays", async () => {
  const { page, faults } = await open(desktop({ replay_request: 13 }), traffic());
  await row(page, 11).click();
  expect(await selectedId(page)).toBe("11");
  // Filter GET only, with the selection (a GET) kept; then filter it out.
  await page.getByRole("combobox", { name: "Filter by method" }).selectOption("POST");
  expect(await list(page).getByRole("option").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-id")))).toEqual(["9", "7"]);
  // The detail keeps following the selection.
  expect(await page.locator(".detail-url").textContent()).toBe("https://shop.local/missing");
  expect(await row(page, 9).getAttribute("tabindex")).toBe("0");
  await row(page, 9).focus();
  await page.keyboard.press("ArrowDown");
  expect(await selectedId(page)).toBe("7");
  expect(await page.evaluate(() => document.activeElement?.getAttribute("data-id"))).toBe("7");
  await page.getByRole("combobox", { name: "Filter by method" }).selectOption("all");
  await page.getByRole("combobox", { name: "Filter by method" }).selectOption("GET");
  await row(page, 12).focus();
  await page.keyboard.press("ArrowUp");
  expect(await selectedId(page)).toBe("12");
  await page.keyboard.press("End");
  expect(await selectedId(page)).toBe("8");
  await page.keyboard.press("Home");
  expect(await selectedId(page)).toBe("12");

  await page.evaluate(() => {
    (window as any).__mock.answers.list_request_summaries.unshift({ ...(window as any).__mock.answers.list_request_summaries[0], id: 13 });
  });
  await page.keyboard.press("Enter");
  await expect.poll(() => toast(page).textContent()).toBe("Request replayed");
  expect((await calls(page, "replay_request"))[0].args).toEqual({ id: 12 });
  await expect.poll(() => selectedId(page)).toBe("13");
  expect(faults).toEqual([]);
  await page.close();
});

test("a late answer for an earlier choice is dropped; captured events reload, id 0 never reopens", async () => {
  const x = traffic();
  const { page, faults } = await open(desktop(), x);
  await page.evaluate(() => (window as any).__mock.hold("get_request"));
  await row(page, 12).click();
  await row(page, 11).click();
  await resolve_request(page, 11, x[1]);
  await page.locator(".detail-url", { hasText: "/missing" }).waitFor();
  await resolve_request(page, 12, x[0]);
  await page.waitForTimeout(200);
  expect(await page.locator(".detail-url").textContent()).toBe("https://shop.local/missing");
  await page.evaluate(() => (window as any).__mock.held.delete("get_request"));

  const gets = (await calls(page, "get_request")).length;
  const lists = (await calls(page, "list_request_summaries")).length;
  for (let i = 0; i < 5; i++) await emit(page, { type: "request_captured", id: 11 });
  await expect.poll(async () => (await calls(page, "get_request")).length).toBe(gets + 1);
  await expect.poll(async () => (await calls(page, "list_request_summaries")).length).toBeGreaterThanOrEqual(lists + 1);

  // Clear: nothing selected afterwards, and the event after a clear (id 0) reopens nothing.
  await page.getByRole("button", { name: "Clear" }).click();
  const confirm = page.getByRole("dialog", { name: "Clear captured requests?" });
  await confirm
    .getByText("The 7 recorded exchanges are deleted from this machine and cannot be brought back. Links you already shared stay online.")
    .waitFor();
  await set_answer(page, "clear_requests", null);
  await confirm.getByRole("button", { name: "Clear requests" }).click();
  await set_answer(page, "list_request_summaries", []);
  await emit(page, { type: "request_captured", id: 0 });
  await page.getByText("No request captured yet").waitFor();
  const after = (await calls(page, "get_request")).length;
  await page.waitForTimeout(300);
  expect((await calls(page, "get_request")).length).toBe(after);
  expect(await calls(page, "clear_requests")).toHaveLength(1);
  expect(faults).toEqual([]);
  await page.close();
});

test("clearing from a project's view counts every exchange", async () => {
  const x = traffic().map((e, i) => ({ ...e, project: i < 2 ? "Shop" : null }));
  const { page } = await open(desktop({ list_projects: [project("Shop")] }), x);
  await page.selectOption("#scope-select", "Shop");
  await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Requests/ }).click();
  await list(page).waitFor();
  expect(await page.locator(".inspector-count").textContent()).toBe("2/2");
  await page.getByRole("button", { name: "Clear" }).click();
  await page
    .getByRole("dialog", { name: "Clear captured requests?" })
    .getByText(
      "All 7 recorded exchanges are deleted from this machine, not only the 2 of Shop, and cannot be brought back. Links you already shared stay online.",
    )
    .waitFor();
  await page.close();
});

test("copy as every format equals the golden texts, secrets redacted", async () => {
  const x = [exchange(7)];
  const { page, faults } = await open(desktop(), x);
  await row(page, 7).click();
  const files = ["exchange-7.sh", "exchange-7.http", "exchange-7.har.json", "exchange-7.json", "exchange-7.md"];
  const labels = ["cURL", "Raw HTTP", "HAR", "JSON", "Markdown"];
  for (const label of labels) {
    const button = page.getByRole("button", { name: "Copy as" });
    await button.click();
    expect(await button.getAttribute("aria-expanded")).toBe("true");
    if (label === "cURL") await screenshot(page, "inspector-copy-menu");
    await page.locator(".copy-as-menu").getByRole("button", { name: label, exact: true }).click();
    await expect.poll(() => toast(page).textContent()).toBe(`${label} copied, secrets redacted`);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe(" Copy as");
  }
  const written = await clipboard_writes(page);
  expect(written).toEqual(files.map((f) => readFileSync(resolve(GOLDEN, f), "utf8")));

  // Redact off: values as they came. Escape and an outside press close the menu.
  await page.getByRole("checkbox", { name: "redact" }).uncheck();
  await page.getByRole("button", { name: "Copy as" }).click();
  await page.keyboard.press("Escape");
  expect(await page.locator(".copy-as-menu").count()).toBe(0);
  await page.getByRole("button", { name: "Copy as" }).click();
  await page.locator(".page-lede").click();
  expect(await page.locator(".copy-as-menu").count()).toBe(0);
  await page.getByRole("button", { name: "Copy as" }).click();
  await page.locator(".copy-as-menu").getByRole("button", { name: "cURL" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("cURL copied");
  expect((await clipboard_writes(page)).at(-1)).toContain("-H 'Authorization: Bearer abc'");
  expect(faults).toEqual([]);
  await page.close();
});

test("sharing: the choices, an empty filtered share, a link made and taken offline", async () => {
  const made = { id: "snap-2", url: "https://share.example.test/s/abc", title: "Hook", requests: 1, created_at: at(0) };
  const old = { id: "snap-1", url: "https://share.example.test/s/old", title: null, requests: 3, created_at: at(900) };
  const { page, faults } = await open(
    desktop({ list_snapshots: [old], create_snapshot: made, delete_snapshot: null }),
    traffic(),
  );
  await page.getByRole("button", { name: "Share" }).click();
  let sheet = page.getByRole("dialog", { name: "Share captured traffic" });
  const what = sheet.getByRole("group", { name: "What to share" });
  expect(await what.getByRole("button", { name: "Selected" }).isDisabled()).toBe(true);
  expect(await what.getByRole("button", { name: "Last 10" }).getAttribute("aria-pressed")).toBe("true");
  await what.getByRole("button", { name: "Filtered (7)" }).waitFor();
  await sheet.getByText("https://share.example.test/s/old").waitFor();
  await page.keyboard.press("Escape");

  await page.getByRole("searchbox", { name: "Filter requests" }).fill("zzz");
  await page.getByRole("button", { name: "Share" }).click();
  sheet = page.getByRole("dialog", { name: "Share captured traffic" });
  await sheet.getByRole("group", { name: "What to share" }).getByRole("button", { name: "Filtered (0)" }).click();
  await sheet.getByRole("textbox", { name: "Title" }).fill("  Hook ");
  await sheet.getByRole("button", { name: "Create link" }).click();
  await expect.poll(() => toast(page).textContent()).toBe("Link copied");
  expect((await calls(page, "create_snapshot"))[0].args).toEqual({ new: { ids: [], limit: null, title: "Hook", redact: true } });
  expect((await clipboard_writes(page)).at(-1)).toBe(made.url);
  expect(await sheet.locator(".snapshot-row .snapshot-name").allTextContents()).toEqual(["Hook", "https://share.example.test/s/old"]);
  await screenshot(page, "inspector-share");

  await sheet.getByRole("button", { name: "Take Hook offline" }).click();
  const confirm = page.getByRole("dialog", { name: "Take this link offline?" });
  await confirm
    .getByText("Hook stops answering for everyone holding the link, and the 1 exchange on it is deleted from your account. What is captured here stays.")
    .waitFor();
  await confirm.getByRole("button", { name: "Take it offline" }).click();
  await expect.poll(() => sheet.locator(".snapshot-row").count()).toBe(1);
  expect(await sheet.locator(".url-link").count()).toBe(0);
  expect((await calls(page, "delete_snapshot"))[0].args).toEqual({ id: "snap-2" });
  expect(faults).toEqual([]);
  await page.close();
});

test("the service refusing a share or taking a link offline says so within the share sheet's view, the sheet scrolled down its links", async () => {
  // Enough links that the sheet scrolls at the window's smallest size and at
  // its first size.
  const links = Array.from({ length: 20 }, (_, i) => ({
    id: `snap-${i}`,
    url: `https://share.example.test/s/${i}`,
    title: `Hook ${i}`,
    requests: 2,
    created_at: at(3600 * (i + 1)),
  }));
  const { page, faults } = await open(
    desktop({ account: { ...account, signed_in: true, email: "dev@example.com" }, list_snapshots: links }),
    traffic(),
  );
  // Pressed while a sheet still slides in, a button can be reached by
  // scrolling the window's frame under it; each press waits for the slide.
  const settled = (sheet: Locator) => sheet.evaluate((e) => Promise.all(e.getAnimations({ subtree: true }).map((a) => a.finished)));
  const refusals = [
    {
      name: "offline",
      answer: "the service could not take Hook 19 offline: try again later",
      act: async (sheet: Locator) => {
        await fail_once(page, "delete_snapshot", "the service could not take Hook 19 offline: try again later");
        await sheet.getByRole("button", { name: "Take Hook 19 offline" }).click();
        const confirm = page.getByRole("dialog", { name: "Take this link offline?" });
        await settled(confirm);
        await confirm.getByRole("button", { name: "Take it offline" }).click();
      },
    },
    {
      name: "create",
      answer: "the service refused the share: your account holds as many links as it may",
      act: async (sheet: Locator) => {
        await fail_once(page, "create_snapshot", "the service refused the share: your account holds as many links as it may");
        await sheet.getByRole("button", { name: "Create link" }).click();
      },
    },
  ];
  for (const size of [{ width: 960, height: 600 }, { width: 1180, height: 760 }]) {
    const tag = `${size.width}x${size.height}`;
    await page.setViewportSize(size);
    await page.getByRole("button", { name: "Share" }).click();
    const sheet = page.getByRole("dialog", { name: "Share captured traffic" });
    await sheet.getByRole("button", { name: "Take Hook 19 offline" }).waitFor();
    await settled(sheet);
    for (const r of refusals) {
      // Down at the oldest links, where one is taken offline.
      await sheet.locator(".sheet-body").evaluate((e) => e.scrollTo(0, e.scrollHeight));
      await r.act(sheet);
      const notice = sheet.locator(".notice.tone-bad", { hasText: r.answer });
      await notice.waitFor();
      await expect.poll(() => in_view(notice), { message: `${r.name} at ${tag}` }).toBe("in view");
      await screenshot(page, `inspector-share-refused-${r.name}-${tag}`);
    }
    // The service kept every link.
    expect(await sheet.locator(".snapshot-row").count()).toBe(20);
    await page.keyboard.press("Escape");
    await sheet.waitFor({ state: "detached" });
  }
  expect(faults).toEqual([]);
  await page.close();
});

test("captured markup is shown as text and runs nothing", async () => {
  const hostile = '<script>window.__ran = 1</script><img src=x onerror="window.__ran = 2">';
  const x = [
    exchange(3, {
      path: '/"><img src=x onerror="window.__ran=3">',
      request_headers: [["X-Evil", hostile]],
      response_content_type: "text/html",
      response_body: hostile,
    }),
  ];
  const { page, faults } = await open(desktop(), x);
  await row(page, 3).click();
  await page.locator(".body-view").waitFor();
  expect(await page.locator(".body-view").textContent()).toBe(hostile);
  expect(await page.locator(".detail img").count()).toBe(0);
  expect(await page.evaluate(() => (window as any).__ran)).toBeUndefined();
  expect(faults).toEqual([]);
  await page.close();
});

test("500 recorded exchanges: filter typing and selection moves (measured, not asserted)", async () => {
  const many = Array.from({ length: 500 }, (_, i) =>
    exchange(500 - i, {
      started_at: at(i * 7),
      method: i % 5 === 0 ? "POST" : "GET",
      path: `/api/items/${500 - i}?page=${i % 13}`,
      status: [200, 201, 304, 404, 500][i % 5],
    }),
  );
  const { page, faults } = await open(desktop(), many);
  await list(page).waitFor();
  expect(await list(page).getByRole("option").count()).toBe(500);
  // For each input event: the time until React has committed the change to the
  // page (checked: the count or the selection already changed), and the time
  // until the frame after it was painted.
  const measure = (what: "type" | "move", text: string) =>
    page.evaluate(
      async ([kind, typed]) => {
        const count = () => document.querySelector(".inspector-count")?.textContent;
        const chosen = () => document.querySelector('[role="option"][aria-selected="true"]')?.getAttribute("data-id");
        const before = kind === "type" ? count() : chosen();
        const t0 = performance.now();
        if (kind === "type") {
          const input = document.querySelector<HTMLInputElement>('input[aria-label="Filter requests"]')!;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, typed);
          input.dispatchEvent(new Event("input", { bubbles: true }));
        } else {
          document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
        }
        await Promise.resolve();
        const committed = performance.now() - t0;
        const changed = (kind === "type" ? count() : chosen()) !== before;
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return { committed, painted: performance.now() - t0, changed };
      },
      [what, text] as const,
    );
  const typing = [];
  for (const text of ["4", "49", "499", "49", "4", ""]) typing.push(await measure("type", text));
  await row(page, 500).click();
  const moving = [];
  for (let i = 0; i < 10; i++) moving.push(await measure("move", ""));
  expect(await selectedId(page)).toBe("490");
  expect([...typing, ...moving].every((m) => m.changed)).toBe(true);
  const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)].toFixed(1);
  const max = (v: number[]) => Math.max(...v).toFixed(1);
  const line = (name: string, m: { committed: number; painted: number }[]) =>
    `${name}: committed median ${median(m.map((x) => x.committed))} ms (max ${max(m.map((x) => x.committed))}), painted median ${median(m.map((x) => x.painted))} ms`;
  console.log(
    `inspector with 500 exchanges (load average ${loadavg()[0].toFixed(1)} on ${cpus().length} CPUs)\n  ${line("filter keystroke", typing)}\n  ${line("selection move", moving)}`,
  );
  expect(faults).toEqual([]);
  await page.close();
});
