// The pages against a real core (the desktop program's test bridge): a domain
// added on the page answers through the proxy, its exchange shows up live in
// Requests, opens, replays, and copies as a curl command that runs; an
// exchange sent to the proxy's fallback HTTPS port copies with that port.
import { execFile } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, describe, expect, test } from "vitest";
import type { Locator } from "playwright-core";
import { DESKTOP, start_serving_desktop, wait_until, type DesktopHost } from "./desktop_host";
import { in_view, launch, nav, screenshot, type Browser } from "./harness";

const run = promisify(execFile);

// Would run script if the page ever turned a captured body into markup.
const MARKUP = '<script>window.__ran = 1</script><img src=x onerror="window.__ran = 2"><b>bold?</b>';

describe.skipIf(!DESKTOP)("the pages against the desktop program", () => {
  let host: DesktopHost;
  let upstream: Server;
  let upstreamPort: number;
  let browser: Browser;

  beforeAll(async () => {
    // A dev server that echoes what it got, and answers /markup with HTML.
    upstream = createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        if (req.url === "/markup") {
          res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
          res.end(MARKUP);
          return;
        }
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ method: req.method, path: req.url }));
      });
    });
    await new Promise<void>((ok) => upstream.listen(0, "127.0.0.1", () => ok()));
    upstreamPort = (upstream.address() as { port: number }).port;
    host = await start_serving_desktop();
    browser = await launch({ width: 1320, height: 820 });
  }, 120000);

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    upstream?.close();
  });

  // curl through the proxy, the name resolved to this machine.
  const curl = (path: string) =>
    run("curl", ["-sS", "--max-time", "20", "--resolve", `shop.local:${host.httpPort}:127.0.0.1`, `http://shop.local:${host.httpPort}${path}`]);

  test("a domain added on the page answers; its exchange shows up live, opens, replays and copies as a working curl", async () => {
    const { page, faults } = await host.open(browser);
    await nav(page, /Local domains/).click();
    await page.getByRole("textbox", { name: "Domain" }).fill("shop");
    await page.getByRole("textbox", { name: "Target" }).fill(String(upstreamPort));
    await page.getByRole("button", { name: "Add domain" }).click();
    await page.locator(".toast-text", { hasText: "Domain added" }).waitFor();
    const row = page.locator(".domain-row", { hasText: "shop.local" });
    await row.waitFor();
    await screenshot(page, "core-local-domains");

    // Requests is open before the request is made: the row arrives without a reload.
    await nav(page, /Requests/).click();
    await page.getByText("No request captured yet").waitFor();
    expect(JSON.parse((await curl("/hello?x=1")).stdout)).toEqual({ method: "GET", path: "/hello?x=1" });
    const first = page.locator('[role="option"]', { hasText: "/hello?x=1" });
    await first.waitFor();
    expect(await page.locator(".inspector-count").textContent()).toBe("1/1");

    await first.click();
    const detail = page.locator(".detail");
    await detail.locator(".detail-url", { hasText: "shop.local" }).waitFor();
    await detail.locator(".body-view", { hasText: '"path": "/hello?x=1"' }).waitFor();
    await screenshot(page, "core-inspector-detail");

    await detail.getByRole("button", { name: "Replay" }).click();
    await page.locator(".toast-text", { hasText: "Request replayed" }).waitFor();
    await detail.getByText("replay of #1").waitFor();
    await expect.poll(() => page.locator('[role="option"]').count()).toBe(2);

    await page.getByRole("button", { name: "Copy as" }).click();
    await page.locator(".copy-as-menu").getByRole("button", { name: "cURL" }).click();
    await page.locator(".toast-text", { hasText: "cURL copied, secrets redacted" }).waitFor();
    const copied = await wait_until("the clipboard write", async () => {
      const writes = (await host.shell_calls()).filter((c) => c.cmd === "shell:clipboard.write_text");
      return writes.at(-1)?.args.text as string | undefined;
    });
    expect(copied).toMatch(/^curl -X GET 'http:\/\/shop\.local(:\d+)?\/hello\?x=1'/);
    // The command runs as copied; the name resolves through the proxy itself.
    const again = await run("bash", ["-c", copied], {
      env: { ...process.env, http_proxy: `http://127.0.0.1:${host.httpPort}`, no_proxy: "" },
    });
    expect(JSON.parse(again.stdout)).toEqual({ method: "GET", path: "/hello?x=1" });
    await expect.poll(() => page.locator('[role="option"]').count()).toBe(3);
    expect(faults).toEqual([]);
    await page.close();
  });

  test("an exchange to the HTTPS fallback port is copied with that port in every format, and the copied curl reaches the proxy", async () => {
    await host.invoke("add_domain", { host: "har.test", target: String(upstreamPort) });
    const { cert_path } = (await host.invoke("ca_info")) as { cert_path: string };
    // curl reads $CURL_HOME/.curlrc: har.test resolves to this machine on the
    // proxy's HTTPS port alone, under the core's CA. A URL without that port
    // would go to port 443, for which no name resolves.
    const curlHome = mkdtempSync(join(tmpdir(), "bc-ui-curl-"));
    writeFileSync(
      join(curlHome, ".curlrc"),
      [`resolve = "har.test:${host.httpsPort}:127.0.0.1"`, `cacert = "${cert_path}"`, "max-time = 20", "silent", "show-error", ""].join("\n"),
    );
    const env = { ...process.env, CURL_HOME: curlHome, http_proxy: "", https_proxy: "", HTTPS_PROXY: "", no_proxy: "*" };
    const url = `https://har.test:${host.httpsPort}/redir?x=1`;
    try {
        const sent = await run("curl", ["-X", "POST", "--data-raw", "a=1", url], { env });
        expect(JSON.parse(sent.stdout)).toEqual({ method: "POST", path: "/redir?x=1" });

        const { page, faults } = await host.open(browser);
        await nav(page, /Requests/).click();
        const rows = page.locator('[role="option"]', { hasText: "/redir?x=1" });
        await rows.first().click();
        await page.locator(".detail .detail-url", { hasText: url }).waitFor();
        const before = (await host.shell_calls()).length;
        for (const label of ["cURL", "Raw HTTP", "HAR", "JSON", "Markdown"]) {
          await page.getByRole("button", { name: "Copy as" }).click();
          await page.locator(".copy-as-menu").getByRole("button", { name: label, exact: true }).click();
          await page.locator(".toast-text", { hasText: `${label} copied` }).waitFor();
        }
        const copies = await wait_until("five clipboard writes", async () => {
          const writes = (await host.shell_calls()).slice(before).filter((c) => c.cmd === "shell:clipboard.write_text");
          return writes.length === 5 && writes.map((w) => w.args.text as string);
        });
        const [curlText, raw, har, json, markdown] = copies;
        expect(curlText.split("\n")[0]).toBe(`curl -X POST '${url}' \\`);
        expect(raw.split("\n").slice(0, 2)).toEqual(["POST /redir?x=1 HTTP/1.1", `Host: har.test:${host.httpsPort}`]);
        const entry = JSON.parse(har).log.entries[0];
        expect(entry.request.url).toBe(url);
        expect(entry.request.queryString).toEqual([{ name: "x", value: "1" }]);
        // The route names its target "localhost", not an address.
        expect(entry).not.toHaveProperty("serverIPAddress");
        expect(JSON.parse(json)).toMatchObject({ scheme: "https", host: "har.test", path: "/redir?x=1" });
        expect(markdown.split("\n")[0]).toBe(`## POST ${url}`);

        // The copy, run as it stands, goes through the proxy again and is
        // recorded there.
        const again = await run("bash", ["-c", curlText], { env });
        expect(JSON.parse(again.stdout)).toEqual({ method: "POST", path: "/redir?x=1" });
        await expect.poll(() => rows.count()).toBe(2);
        expect(faults).toEqual([]);
        await page.close();
      } finally {
        rmSync(curlHome, { recursive: true, force: true });
      }
    });

    test("a captured body of markup shows as text and runs nothing", async () => {
      const { page, faults } = await host.open(browser);
      await curl("/markup");
      await nav(page, /Requests/).click();
      await page.locator('[role="option"]', { hasText: "/markup" }).click();
      const body = page.locator(".detail .body-view");
      await body.waitFor();
      expect(await body.textContent()).toBe(MARKUP);
      expect(await page.locator(".detail img, .detail script, .detail b").count()).toBe(0);
      expect(await page.evaluate(() => (window as unknown as { __ran?: number }).__ran)).toBeUndefined();
      await screenshot(page, "core-inspector-markup");
      expect(faults).toEqual([]);
      await page.close();
    });

    test("a header rule the proxy would pass over is refused by the core, under the rules where it was typed and in the sheet's view", async () => {
      const domain = (await host.invoke("add_domain", { host: "framing.test", target: String(upstreamPort) })) as { id: string };
      const tunnel = (await host.invoke("add_tunnel", {
        name: "framing",
        port: upstreamPort,
        kind: { kind: "quick" },
        autostart: false,
      })) as { id: string };
      await host.invoke("create_project", { name: "Framing" });
      const { page, faults } = await host.open(browser);
      try {
      // Each rules editor, opened on its page: the domain's, the tunnel's and
      // the project's.
      const editors: { name: string; dialog: string; open: () => Promise<void>; saved: string }[] = [
        {
          name: "domain",
          dialog: "Domain · framing.test",
          open: async () => {
            await nav(page, /Local domains/).click();
            await page.getByRole("button", { name: "Settings for framing.test" }).click();
          },
          saved: "Domain saved",
        },
        {
          name: "tunnel",
          dialog: "Tunnel · framing",
          open: async () => {
            await nav(page, /Public URLs/).click();
            await page.locator("main").getByRole("button", { name: "Settings for framing" }).click();
          },
          saved: "Tunnel saved",
        },
        {
          name: "project",
          dialog: "Rules for Framing",
          open: async () => {
            await page.selectOption("#scope-select", "Framing");
            await page.getByRole("button", { name: "Rules", exact: true }).click();
          },
          saved: "Rules saved",
        },
      ];
      // The core quotes the header's name, which shows as code.
      const refusal = "header Transfer-Encoding frames the request, which the proxy does alone: a header rule cannot change it";
      // At the window's smallest size and at its first size; each sheet
      // scrolls at both.
      for (const size of [{ width: 960, height: 600 }, { width: 1180, height: 760 }]) {
        await page.setViewportSize(size);
        for (const editor of editors) {
          const at = `${editor.name} at ${size.width}x${size.height}`;
          await editor.open();
          const sheet = page.getByRole("dialog", { name: editor.dialog });
          await sheet.waitFor();
          const headers = sheet.getByLabel("Header rules");
          const fold = sheet.locator("details.fold");
          if ((await fold.getAttribute("open")) === null) await fold.locator("summary").click();
          // Scrolled just far enough to see the rules, as one does: the field
          // ends at the sheet's lower edge, and its message comes below it.
          await headers.evaluate((e) => e.scrollIntoView({ block: "end" }));
          await headers.fill("X-Env: staging\nTransfer-Encoding: chunked");
          await sheet.getByRole("button", { name: "Save" }).click();
          // The core's own message, under the field that holds the rule, and
          // nowhere else in the sheet.
          const field = sheet.locator(".field", { has: page.getByLabel("Header rules") });
          const message = field.locator(".field-error", { hasText: refusal });
          await message.waitFor();
          expect(await headers.getAttribute("aria-invalid"), at).toBe("true");
          expect(await sheet.getByText(refusal, { exact: true }).count(), at).toBe(1);
          expect(await message.locator("code").allTextContents(), at).toEqual(["Transfer-Encoding"]);
          // All of it within what the sheet's scroll area shows, without
          // scrolling by hand.
          await expect.poll(() => in_view(message), { message: at }).toBe("in view");
          await screenshot(page, `core-framing-rule-refused-${editor.name}-${size.width}x${size.height}`);
          // Nothing was stored.
          for (const list of ["list_domains", "list_tunnels", "list_projects"]) {
            expect(JSON.stringify(await host.invoke(list)), at).not.toContain("Transfer-Encoding");
          }

          // Once the rule goes, the message goes, and the rest is saved.
          await headers.fill("X-Env: staging");
          await expect.poll(() => field.locator(".field-error").count()).toBe(0);
          await sheet.getByRole("button", { name: "Save" }).click();
          await page.locator(".toast-text", { hasText: editor.saved }).waitFor();
          await sheet.waitFor({ state: "detached" });
        }
        // The project's page shows its own addresses alone.
        await page.selectOption("#scope-select", { label: "Everything" });
      }

      // A fold closed over the rules before Save opens again to show why it
      // was refused.
      await page.setViewportSize({ width: 960, height: 600 });
      await editors[0].open();
      const sheet = page.getByRole("dialog", { name: editors[0].dialog });
      await sheet.getByLabel("Header rules").fill("Transfer-Encoding: chunked");
      await sheet.locator("details.fold > summary").click();
      await expect.poll(() => sheet.getByLabel("Header rules").isVisible()).toBe(false);
      await sheet.getByRole("button", { name: "Save" }).click();
      const message = sheet.locator(".field-error", { hasText: refusal });
      await message.waitFor();
      await expect.poll(() => in_view(message)).toBe("in view");
      await page.keyboard.press("Escape");
      await sheet.waitFor({ state: "detached" });
      const domains = (await host.invoke("list_domains")) as { id: string; headers: unknown[] }[];
      const saved = domains.find((d) => d.id === domain.id);
      expect(saved?.headers).toEqual([{ name: "X-Env", value: "staging", mode: "set" }]);
      expect(faults).toEqual([]);
    } finally {
      await page.close();
      // The tests after this one find the core as they expect it.
      await host.invoke("remove_domain", { id: domain.id });
      await host.invoke("remove_tunnel", { id: tunnel.id });
      await host.invoke("delete_project", { name: "Framing" });
    }
  });

  test("a save the core refuses for any other reason says why at the sheet's foot, in the sheet's view at the window's smallest size", async () => {
    const domain = (await host.invoke("add_domain", { host: "notice.test", target: String(upstreamPort) })) as { id: string };
    const taken = (await host.invoke("add_domain", { host: "taken.test", target: String(upstreamPort) })) as { id: string };
    const tunnel = (await host.invoke("add_tunnel", {
      name: "notice",
      port: upstreamPort,
      kind: { kind: "quick" },
      autostart: false,
    })) as { id: string };
    await host.invoke("create_project", { name: "Notice" });
    const { page, faults } = await host.open(browser);
    try {
      // Each sheet scrolls its content at this size, the editors' about
      // three times its height; the notice is the content's last piece.
      await page.setViewportSize({ width: 960, height: 600 });
      // Each sheet, a change there that the core refuses, and its answer;
      // a sheet that creates is confirmed by another button than Save.
      const cases: {
        name: string;
        dialog: string;
        open: () => Promise<void>;
        refuse: (sheet: Locator) => Promise<unknown>;
        answer: string;
        // The values the core quoted, shown as code.
        code?: string[];
        confirm?: string;
      }[] = [
        {
          name: "domain",
          dialog: "Domain · notice.test",
          open: async () => {
            await nav(page, /Local domains/).click();
            await page.getByRole("button", { name: "Settings for notice.test" }).click();
          },
          // A name another domain holds, typed at the sheet's top.
          refuse: (sheet) => sheet.getByRole("textbox", { name: "Domain" }).fill("taken.test"),
          answer: "taken.test is already configured",
          code: ["taken.test"],
        },
        {
          name: "tunnel",
          dialog: "Tunnel · notice",
          open: async () => {
            await nav(page, /Public URLs/).click();
            await page.locator("main").getByRole("button", { name: "Settings for notice" }).click();
          },
          // An allowed address that is none, typed with its field at the
          // sheet's lower edge.
          refuse: async (sheet) => {
            const fold = sheet.locator("details.fold");
            if ((await fold.getAttribute("open")) === null) await fold.locator("summary").click();
            const ips = sheet.getByLabel("Allowed IPs");
            await ips.evaluate((e) => e.scrollIntoView({ block: "end" }));
            await ips.fill("not-an-ip");
          },
          answer: "not-an-ip is not an IP or a CIDR block",
          code: ["not-an-ip"],
        },
        {
          name: "new-tunnel",
          dialog: "New public URL",
          open: async () => {
            await nav(page, /Public URLs/).click();
            await page.locator("main").getByRole("button", { name: "New public URL" }).click();
          },
          // A tunnel of the user's own without its token: the way to its
          // fields is at the sheet's foot, its hostname halfway down.
          refuse: async (sheet) => {
            await sheet.getByRole("button", { name: "I already have a Cloudflare tunnel" }).click();
            await sheet.getByRole("textbox", { name: "Name", exact: true }).fill("notice-own");
            await sheet.getByRole("textbox", { name: "Public hostname" }).fill("app.example.test");
          },
          answer: "a tunnel token is required for a named tunnel",
          confirm: "Create",
        },
        {
          name: "project",
          dialog: "Rules for Notice",
          open: async () => {
            await page.selectOption("#scope-select", "Notice");
            await page.getByRole("button", { name: "Rules", exact: true }).click();
          },
          // The project renamed elsewhere while its sheet is open.
          refuse: () => host.invoke("rename_project", { from: "Notice", to: "Notice elsewhere" }),
          answer: "no project called Notice",
          code: ["Notice"],
        },
      ];
      for (const c of cases) {
        await c.open();
        const sheet = page.getByRole("dialog", { name: c.dialog });
        await sheet.waitFor();
        await c.refuse(sheet);
        const confirm = sheet.getByRole("button", { name: c.confirm ?? "Save" });
        await confirm.click();
        const notice = sheet.locator(".notice.tone-bad", { hasText: c.answer });
        await notice.waitFor();
        expect(await notice.locator("code").allTextContents(), c.name).toEqual(c.code ?? []);
        // All of it within what the sheet's scroll area shows, without
        // scrolling by hand.
        await expect.poll(() => in_view(notice), { message: c.name }).toBe("in view");
        await screenshot(page, `core-save-refused-${c.name}-960x600`);
        // Saved again from the sheet's top, the answer comes into view again.
        await sheet.locator(".sheet-body").evaluate((e) => e.scrollTo(0, 0));
        await expect.poll(() => in_view(notice), { message: c.name }).not.toBe("in view");
        await confirm.click();
        await expect.poll(() => in_view(notice), { message: `${c.name}, saved again` }).toBe("in view");
        await page.keyboard.press("Escape");
        await sheet.waitFor({ state: "detached" });
      }
      // Nothing was stored.
      const domains = (await host.invoke("list_domains")) as { id: string; host: string }[];
      expect(domains.find((d) => d.id === domain.id)?.host).toBe("notice.test");
      const tunnels = (await host.invoke("list_tunnels")) as { config: { id: string; name: string; allow_ips?: string[] } }[];
      expect(tunnels.find((t) => t.config.id === tunnel.id)?.config.allow_ips ?? []).toEqual([]);
      expect(tunnels.map((t) => t.config.name)).toEqual(["notice"]);
      expect(faults).toEqual([]);
    } finally {
      await page.close();
      // The tests after this one find the core as they expect it.
      await host.invoke("remove_domain", { id: domain.id });
      await host.invoke("remove_domain", { id: taken.id });
      await host.invoke("remove_tunnel", { id: tunnel.id });
      // Renamed or not, if the test stopped short of that.
      for (const p of (await host.invoke("list_projects")) as { name: string }[]) {
        if (p.name.startsWith("Notice")) await host.invoke("delete_project", { name: p.name });
      }
    }
  });

  test("Settings shows this program's facts; a saved change reaches the core; Public URLs follows it", async () => {
    const { page, faults } = await host.open(browser);
    await nav(page, /Settings/).click();
    const save = page.getByRole("button", { name: "Save changes" });
    await save.waitFor();
    const machine = page.locator(".card", { has: page.getByRole("heading", { name: "This machine" }) });
    const dataDir = ((await host.invoke("system_info")) as { data_dir: string }).data_dir;
    await machine.getByText(dataDir, { exact: true }).waitFor();
    await screenshot(page, "core-settings");
    expect(await save.isDisabled()).toBe(true);
    await page.getByRole("textbox", { name: "Binary path override" }).fill(" /nonexistent/cloudflared ");
    await save.click();
    await page.locator(".toast-text", { hasText: "Settings saved" }).waitFor();
    const stored = (await host.invoke("get_settings")) as { cloudflared_path: string | null; http_port: number };
    expect(stored.cloudflared_path).toBe("/nonexistent/cloudflared");
    expect(stored.http_port).toBe(host.httpPort);
    await expect.poll(() => save.isDisabled()).toBe(true);

    await nav(page, /Public URLs/).click();
    await page.getByText("cloudflared was not found.", { exact: false }).waitFor();
    await page.getByText("Share what you are running").waitFor();
    await screenshot(page, "core-public-urls-empty");
    expect(faults).toEqual([]);
    await page.close();
  });
});
