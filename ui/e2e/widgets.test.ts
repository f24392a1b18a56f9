import { afterAll, beforeAll, beforeEach, expect, test } from "vitest";
import type { Server } from "node:http";
import { rmSync } from "node:fs";
import type { Page } from "playwright-core";
import { build_bench, launch, serve_dist, watch_faults, type Browser } from "./harness";

let server: Server;
let url: string;
let root: string;
let browser: Browser;
let page: Page;
let faults: string[];

beforeAll(async () => {
  root = await build_bench();
  ({ server, url } = await serve_dist(root));
  browser = await launch();
});
afterAll(async () => {
  await browser?.close();
  server?.close();
  if (root) rmSync(root, { recursive: true, force: true });
});
beforeEach(async () => {
  page = await browser.newPage();
  faults = watch_faults(page);
  await page.goto(url);
  await page.locator("#open-a").waitFor();
});

const focused = () => page.evaluate(() => document.activeElement?.id || document.activeElement?.getAttribute("aria-label") || document.activeElement?.textContent);
const dialogs = () => page.getByRole("dialog").allTextContents();

test("stacked sheets: Escape closes the upper one, then the lower; focus goes back", async () => {
  await page.locator("#open-a").click();
  const a = page.getByRole("dialog", { name: "Sheet A" });
  await a.waitFor();
  // No control took the focus: the head's Close button has it.
  expect(await focused()).toBe("Close");
  await a.getByRole("button", { name: "Open B" }).click();
  await page.getByRole("dialog", { name: "Sheet B" }).waitFor();
  // The body's self-focusing input keeps the focus.
  expect(await focused()).toBe("b-input");
  // The lower sheet is inert while the upper one is open.
  expect(await page.evaluate(() => (document.querySelectorAll(".sheet-backdrop")[0] as HTMLElement).inert)).toBe(true);
  await page.keyboard.press("Escape");
  await page.getByRole("dialog", { name: "Sheet B" }).waitFor({ state: "detached" });
  expect(await page.getByRole("dialog", { name: "Sheet A" }).count()).toBe(1);
  expect(await page.evaluate(() => (document.querySelector(".sheet-backdrop") as HTMLElement).inert)).toBe(false);
  expect(await focused()).toBe("Open B");
  await page.keyboard.press("Escape");
  await a.waitFor({ state: "detached" });
  expect(await focused()).toBe("open-a");
  expect(await page.locator("#closes").textContent()).toBe("1");
  expect(faults).toEqual([]);
});

test("a press that starts in the box and ends on the backdrop does not close; a press on the backdrop does", async () => {
  await page.locator("#open-c").click();
  const box = await page.locator(".sheet").boundingBox();
  if (!box) throw new Error("no box");
  await page.mouse.move(box.x + 40, box.y + box.height - 20);
  await page.mouse.down();
  await page.mouse.move(10, 300);
  await page.mouse.up();
  expect(await dialogs()).toHaveLength(1);
  await page.mouse.click(10, 300);
  await page.getByRole("dialog").waitFor({ state: "detached" });
  expect(await focused()).toBe("open-c");
});

test("while a sheet is open the title bar and the toast cannot be used, but the toast stays", async () => {
  await page.locator("#toast").click();
  await page.getByRole("button", { name: "Dismiss" }).waitFor();
  await page.locator("#open-c").click();
  await page.getByRole("dialog").waitFor();
  const inert = await page.evaluate(() => ({
    titlebar: (document.querySelector(".titlebar") as HTMLElement).inert,
    app: (document.querySelector(".app-area") as HTMLElement).inert,
    toast: (document.querySelector(".toast") as HTMLElement).inert,
    status: (document.querySelector('[role="status"]') as HTMLElement).inert,
  }));
  expect(inert).toEqual({ titlebar: true, app: true, toast: true, status: false });
  expect(await page.locator(".toast").isVisible()).toBe(true);
  await page.keyboard.press("Escape");
  expect(await page.evaluate(() => (document.querySelector(".titlebar") as HTMLElement).inert)).toBe(false);
});

test("confirm dialog: a busy confirm button is disabled and shows a spinner", async () => {
  await page.locator("#open-confirm").click();
  const d = page.getByRole("dialog", { name: "Delete it?" });
  await d.getByText("It goes for good.").waitFor();
  const confirm = d.getByRole("button", { name: "Delete" });
  expect(await confirm.isDisabled()).toBe(true);
  expect(await confirm.locator(".spinner").count()).toBe(1);
  await d.getByRole("button", { name: "Cancel" }).click();
  await d.waitFor({ state: "detached" });
});

test("field wiring, notices, key-value rows and icon buttons", async () => {
  const input = page.locator("#name-input");
  const ids = (await input.getAttribute("aria-describedby"))!.split(" ");
  expect(ids).toHaveLength(2);
  expect(await page.locator(`[id="${ids[0]}"]`).textContent()).toBe("Required");
  expect(await page.locator(`[id="${ids[1]}"]`).textContent()).toBe("What to call it");
  expect(await input.getAttribute("aria-invalid")).toBe("true");
  expect(await page.getByLabel("Name").getAttribute("id")).toBe("name-input");
  await page.locator("#clear-error").click();
  expect(await input.getAttribute("aria-invalid")).toBeNull();
  expect((await input.getAttribute("aria-describedby"))!.split(" ")).toHaveLength(1);
  expect(await page.getByRole("alert").allTextContents()).toEqual(["Bad news"]);
  expect(await page.locator(".kv-row").allTextContents()).toEqual(["presentyes", "missing…"]);
  expect(await page.getByRole("button", { name: "Copy the thing" }).count()).toBe(1);
  expect(faults).toEqual([]);
});
