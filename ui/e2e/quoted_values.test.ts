// A value the core quotes in one of its messages shows whole as code on the
// page, whatever it holds: backticks of its own and markup included. The
// values are typed on the page and refused by a real core (the desktop
// program's test bridge).
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator } from "playwright-core";
import { DESKTOP, start_serving_desktop, type DesktopHost } from "./desktop_host";
import { launch, nav, screenshot, type Browser } from "./harness";

// The text of an element outside its code elements: what the page shows as
// the message's own words.
const plain_text = (element: Locator) =>
  element.evaluate((e) => {
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    let text = "";
    for (let n = walker.nextNode(); n; n = walker.nextNode()) if (!n.parentElement?.closest("code")) text += n.textContent;
    return text;
  });

describe.skipIf(!DESKTOP)("quoted values against the desktop program", () => {
  let host: DesktopHost;
  let browser: Browser;

  beforeAll(async () => {
    host = await start_serving_desktop();
    browser = await launch({ width: 1320, height: 820 });
  }, 120000);

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
  });

  test("a refused value that holds backticks and markup shows whole as code", async () => {
    const kept = (await host.invoke("add_domain", { host: "quoted.test", target: "3000" })) as { id: string };
    const { page, faults } = await host.open(browser);
    try {
      const cases: {
        name: string;
        // Types the value and sends it; gives where the answer shows.
        refuse: () => Promise<Locator>;
        answer: string;
        code: string[];
      }[] = [
        {
          name: "domain",
          refuse: async () => {
            await nav(page, /Local domains/).click();
            await page.getByRole("textbox", { name: "Domain" }).fill("`evil`<b>x</b>");
            await page.getByRole("textbox", { name: "Target" }).fill("3000");
            await page.getByRole("button", { name: "Add domain" }).click();
            return page.locator("main");
          },
          answer: "invalid domain `evil`<b>x</b>.local: only letters, digits and -",
          code: ["`evil`<b>x</b>.local", "-"],
        },
        {
          name: "allowed-ips",
          refuse: async () => {
            await nav(page, /Local domains/).click();
            await page.getByRole("button", { name: "Settings for quoted.test" }).click();
            const sheet = page.getByRole("dialog", { name: "Domain · quoted.test" });
            const fold = sheet.locator("details.fold");
            if ((await fold.getAttribute("open")) === null) await fold.locator("summary").click();
            await sheet.getByLabel("Allowed IPs").fill("`x` <b>bold</b>");
            await sheet.getByRole("button", { name: "Save" }).click();
            return sheet;
          },
          answer: "`x` <b>bold</b> is not an IP or a CIDR block",
          code: ["`x` <b>bold</b>"],
        },
      ];
      for (const c of cases) {
        const where = await c.refuse();
        const notice = where.locator(".notice.tone-bad");
        await notice.waitFor();
        expect(await notice.textContent(), c.name).toBe(c.answer);
        expect(await notice.locator("code").allTextContents(), c.name).toEqual(c.code);
        // The message's own words hold no backtick: each the core wrote
        // was a quote's, and none is left over.
        expect(await plain_text(notice), c.name).not.toContain("`");
        // The markup in the value stays text.
        expect(await page.locator("b").count(), c.name).toBe(0);
        await screenshot(page, `quoted-value-${c.name}`);
        if (c.name === "allowed-ips") {
          // The basic-auth hint beside it shows its form as code too.
          const hint = where.locator(".field", { has: page.locator(".field-label", { hasText: /^Basic auth$/ }) }).locator(".field-hint");
          expect(await hint.locator("code").allTextContents()).toEqual(["user:password"]);
          expect(await plain_text(hint)).toBe("One  per line. Visitors get a browser login prompt.");
          await page.keyboard.press("Escape");
          await where.waitFor({ state: "detached" });
        }
      }
      // Nothing was stored.
      const domains = (await host.invoke("list_domains")) as { id: string; host: string; allow_ips?: string[] }[];
      expect(domains.map((d) => d.host)).toEqual(["quoted.test"]);
      expect(domains[0].allow_ips ?? []).toEqual([]);
      expect(faults).toEqual([]);
    } finally {
      await page.close();
      await host.invoke("remove_domain", { id: kept.id });
    }
  });
});
