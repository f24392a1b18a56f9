// A value the core quotes in one of its messages shows whole as code on the
// page, whatever it holds: backticks of its own and markup included. The
// values are typed on the page and refused by a real core (the desktop
// program's test bridge).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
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

  test("a reload's errors show each on its own, each value from the files whole", async () => {
    const { data_dir } = (await host.invoke("system_info")) as { data_dir: string };
    mkdirSync(join(data_dir, "projects"), { recursive: true });
    const file = join(data_dir, "projects", "bad.yml");
    writeFileSync(
      file,
      ["name: shop", "services:", '  "web`x":', "    target: 3000", "    endpoints:", '      - url: "sh`op"', ""].join("\n"),
    );
    // A linked folder named with backticks, whose keys begin with one or are
    // spaces alone.
    const root = mkdtempSync(join(tmpdir(), "bc-quoted-"));
    const folder = join(root, "``sh`op");
    mkdirSync(folder);
    writeFileSync(
      join(folder, "bramblecot.yml"),
      ["services:", '  "`web":', "    target: 3000", "    endpoints:", '      - url: "a b"', '  "   ":', "    target: [x]", ""].join(
        "\n",
      ),
    );
    await host.invoke("link_dir", { path: folder });
    const { page, faults } = await host.open(browser);
    try {
      await nav(page, /Settings/).click();
      const files = page.locator(".settings-card", { has: page.getByRole("heading", { name: "Projects as code" }) });
      await files.getByRole("button", { name: "Reload" }).click();
      const notice = page.locator(".page.settings > .notice.tone-bad");
      await notice.waitFor();
      const linked = "``sh`op/bramblecot.yml";
      const expected = [
        {
          text: "projects/bad.yml: web`x[0]: invalid domain sh`op.local: only letters, digits and -",
          code: ["projects/bad.yml", "web`x", "sh`op.local", "-"],
        },
        {
          text: `${linked}: \`web[0]: invalid domain a b.local: only letters, digits and -`,
          code: [linked, "`web", "a b.local", "-"],
        },
        { text: `${linked}: service    : invalid target Sequence [String("x")]`, code: [linked, "   ", 'Sequence [String("x")]'] },
      ];
      const messages = notice.locator(":scope > div");
      expect(await messages.allTextContents()).toEqual(expected.map((m) => m.text));
      for (const [i, m] of expected.entries()) {
        expect(await messages.nth(i).locator("code").allTextContents(), m.text).toEqual(m.code);
        // Every backtick the core wrote was a quote's.
        expect(await plain_text(messages.nth(i)), m.text).not.toContain("`");
      }
      // The key of spaces takes the room of its three spaces, as wide as
      // three characters of the quoted dash.
      const widths = new Map(
        await notice
          .locator("code")
          .evaluateAll((codes) => codes.map((e) => [e.textContent ?? "", e.getBoundingClientRect().width] as const)),
      );
      expect(widths.get("   ")).toBeGreaterThan(2.5 * (widths.get("-") ?? Infinity));
      await notice.scrollIntoViewIfNeeded();
      await screenshot(page, "quoted-values-reload-notice");
      expect(faults).toEqual([]);
    } finally {
      await page.close();
      await host.invoke("unlink_dir", { path: folder });
      rmSync(file);
      rmSync(root, { recursive: true, force: true });
    }
  });
});
