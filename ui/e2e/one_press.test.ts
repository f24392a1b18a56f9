// One share intent makes one tunnel. A press of a way of making a tunnel
// ("Share it", the new-public-URL sheet, the tour) while that way's press
// is under way makes nothing more, however it comes: Enter again, the key
// held, a click after Enter or Enter after a click, a double click, or the
// page left and opened again. The first press's tunnel is held on its way
// to the core, so that every later press surely comes while it runs; the
// tunnels are counted through the core's local HTTP API. Against a real
// core whose tunnel client is missing, as a new user meets it, and with one.
//
// Then the tour after its tunnel was changed elsewhere: it names the tunnel
// and says that Share it makes a new address, as after a stop or a removal.
import { describe, expect, test } from "vitest";
import type { Locator, Page } from "playwright-core";
import { as_is, DESKTOP, FAKE, free_port, holding, suite_core, with_client } from "./desktop_host";
import { nav, screenshot, type Browser } from "./harness";

type Core = ReturnType<typeof with_client>;

// What a press is given: the element Enter goes to, and the button.
interface Controls {
  enter: Locator;
  button: Locator;
}

const PRESSES: { how: string; press: (page: Page, c: Controls) => Promise<void> }[] = [
  {
    how: "Enter twice",
    press: async (page, c) => {
      await c.enter.focus();
      await page.keyboard.press("Enter");
      await page.keyboard.press("Enter");
    },
  },
  {
    // The second and third keydowns are the key's repeats.
    how: "Enter held",
    press: async (page, c) => {
      await c.enter.focus();
      for (let i = 0; i < 3; i++) await page.keyboard.down("Enter");
      await page.keyboard.up("Enter");
    },
  },
  {
    // The button is disabled by then: the click lands on it all the same.
    how: "Enter, then a click",
    press: async (page, c) => {
      await c.enter.focus();
      await page.keyboard.press("Enter");
      await c.button.click({ force: true });
    },
  },
  {
    how: "a click, then Enter",
    press: async (page, c) => {
      await c.button.click();
      await c.enter.focus();
      await page.keyboard.press("Enter");
    },
  },
  { how: "a double click", press: (_, c) => c.button.dblclick() },
];

const not_started = (core: Core) => `localhost:3000 was made but did not start: cloudflared not found at ${core.client}`;

interface Way {
  way: string;
  file: string;
  // Opens the way, ready for its press.
  open: (page: Page) => Promise<Controls>;
  // Waits for the end of the press: its words about the tunnel it made,
  // or what follows a start.
  done: (page: Page, core: Core, client: boolean) => Promise<void>;
}

const share_it: Way = {
  way: "Share it",
  file: "share",
  open: async (page) => {
    await nav(page, /Public URLs/).click();
    const port = page.getByRole("textbox", { name: "Port" });
    await port.fill("3000");
    return { enter: port, button: page.getByRole("button", { name: "Share it" }) };
  },
  done: async (page, core, client) => {
    if (client) {
      await page.locator(".tunnel-card", { has: page.getByRole("heading", { name: "localhost:3000", exact: true }) }).waitFor();
    } else {
      await expect.poll(() => page.locator(".public-urls > .notice.tone-bad").textContent()).toBe(not_started(core));
    }
  },
};

const sheet_of = (page: Page) => page.getByRole("dialog", { name: "New public URL" });

// In the sheet no field answers Enter: Enter goes to its Create button.
const the_sheet: Way = {
  way: "the sheet",
  file: "sheet",
  open: async (page) => {
    await nav(page, /Public URLs/).click();
    await page.getByRole("button", { name: "More options" }).click();
    const sheet = sheet_of(page);
    await sheet.getByRole("textbox", { name: "Local port" }).fill("3000");
    const create = sheet.getByRole("button", { name: "Create" });
    return { enter: create, button: create };
  },
  done: async (page, core, client) => {
    if (client) await sheet_of(page).waitFor({ state: "detached" });
    else await expect.poll(() => sheet_of(page).getByRole("alert").textContent()).toBe(not_started(core));
  },
};

const the_tour: Way = {
  way: "the tour",
  file: "tour",
  open: async (page) => {
    await page.getByText("1 / 3 · Share").waitFor();
    return { enter: page.getByRole("textbox", { name: "Port" }), button: page.getByRole("button", { name: "Share it" }) };
  },
  done: async (page, core, client) => {
    if (client) await page.getByText("Waiting for Cloudflare to publish the address…").waitFor();
    else await expect.poll(() => page.getByRole("alert").textContent()).toBe(not_started(core));
  },
};

// Each way's presses, without the client and, for two of them, with it.
const CASES = (ways: Way[]) =>
  ways.flatMap((way) =>
    PRESSES.flatMap((p) => [
      { ...way, ...p, client: false },
      ...(p.how === "Enter twice" || p.how === "a click, then Enter" ? [{ ...way, ...p, client: true }] : []),
    ]),
  );

// The one tunnel the core holds after the presses, made and started or not.
async function one_tunnel(core: Core, client: boolean) {
  const all = await core.tunnels();
  expect(all.map((t) => [t.config.name, t.config.port, t.status.state])).toEqual([
    ["localhost:3000", 3000, client ? "starting" : "error"],
  ]);
}

// The first press's tunnel is held on its way to the core; the page counts
// every command it sends, as it sends it.
const adds = holding("add_tunnel");

function press_tests(core: Core, browser: () => Browser, ways: Way[], tour: boolean) {
  for (const { way, file, open, done, how, press, client } of CASES(ways)) {
    test(`${way}, ${how}, the client ${client ? "found" : "missing"}: one tunnel`, async () => {
      await core.clear();
      if (client) core.put();
      const { page, faults } = await core.host.open(browser(), { layout: !tour, before: adds.before });
      const controls = await open(page);
      await press(page, controls);
      expect(await adds.sent(page, "add_tunnel")).toBe(1);
      await adds.release(page);
      await done(page, core, client);
      expect(await adds.sent(page, "add_tunnel")).toBe(1);
      await one_tunnel(core, client);
      if (how === "Enter twice") await screenshot(page, `press-${file}-enter-twice-${client ? "client" : "no-client"}`);
      expect(faults).toEqual([]);
      await page.close();
    });
  }
}

describe.skipIf(!DESKTOP || !FAKE)("one press, one tunnel", () => {
  // One core whose settings are done, and one at its first run (the tour).
  const main = suite_core();
  const tour = suite_core({ onboarded: false });

  describe("Public URLs: a press while the way's press is under way", () => {
    const { core, browser } = main;
    press_tests(core, browser, [share_it, the_sheet], false);

    // The page left for another and opened again while the press runs: the
    // page's own state of the press is gone, the way's is not.
    const again: { way: Way; leave: (page: Page) => Promise<void> }[] = [
      { way: share_it, leave: async () => {} },
      { way: the_sheet, leave: (page) => page.keyboard.press("Escape") },
    ];
    for (const { way, leave } of again) {
      for (const client of [false, true]) {
        const title = `${way.way}, pressed again after the page was left and opened again, the client ${client ? "found" : "missing"}`;
        test(`${title}: one tunnel`, async () => {
          await core.clear();
          if (client) core.put();
          const { page, faults } = await core.host.open(browser(), { before: adds.before });
          const first = await way.open(page);
          await first.button.click();
          await leave(page);
          await nav(page, /Local domains/).click();
          await page.getByRole("heading", { name: "Local domains" }).waitFor();
          const second = await way.open(page);
          await second.button.click();
          expect(await adds.sent(page, "add_tunnel")).toBe(1);
          await adds.release(page);
          await way.done(page, core, client);
          expect(await adds.sent(page, "add_tunnel")).toBe(1);
          await one_tunnel(core, client);
          expect(faults).toEqual([]);
          await page.close();
        });
      }
    }
  });

  describe("the tour: a press while its press is under way", () => {
    const { core, browser } = tour;
    press_tests(core, browser, [the_tour], true);
  });

  // Every other field that submits its form on Enter: Enter twice, and the
  // key held, while the form's command is held on its way, send it once.
  interface Form {
    form: string;
    cmd: string;
    tour?: boolean;
    // Sets the core up, opens the form and fills it; answers the field.
    open: (page: Page, core: Core) => Promise<Locator>;
  }

  // The text field of that name, filled.
  const filled = async (within: Page | Locator, name: string, text: string) => {
    const field = within.getByRole("textbox", { name });
    await field.fill(text);
    return field;
  };

  const domain_field = async (page: Page) => {
    await nav(page, /Local domains/).click();
    return filled(page, "Domain", "myapp");
  };

  // The project picker's New project sheet; the picker shows once there is
  // a project.
  const picker_sheet = async (page: Page, core: Core) => {
    await core.host.invoke("create_project", { name: "Shop" });
    await page.reload();
    await page.selectOption("#scope-select", { label: "New project…" });
    return page.getByRole("dialog", { name: "New project" });
  };

  // The online service at a loopback port where nothing listens: an account
  // command fails at once, and nothing leaves the machine.
  const no_service = async (core: Core) => {
    await core.host.invoke("account_set_api_base", { base: `http://127.0.0.1:${await free_port()}` });
  };

  const FORMS: Form[] = [
    { form: "Local domains, Domain", cmd: "add_domain", open: domain_field },
    {
      form: "Local domains, Target",
      cmd: "add_domain",
      open: async (page) => {
        await domain_field(page);
        return filled(page, "Target", "3000");
      },
    },
    {
      form: "Settings, Folder",
      cmd: "link_dir",
      open: async (page) => {
        await nav(page, /Settings/).click();
        return filled(page, "Folder", "/nonexistent/shop");
      },
    },
    {
      form: "Settings, a new project's name",
      cmd: "create_project",
      open: async (page) => {
        await nav(page, /Settings/).click();
        await page.getByRole("button", { name: "New project" }).click();
        return filled(page, "Project name", "Shop");
      },
    },
    {
      form: "Settings, a project's new name",
      cmd: "rename_project",
      open: async (page, core) => {
        await core.host.invoke("create_project", { name: "Shop" });
        await nav(page, /Settings/).click();
        await page.locator(".project-line", { hasText: "Shop" }).getByRole("button", { name: "Rename" }).click();
        return filled(page, "New name for Shop", "Books");
      },
    },
    {
      form: "Settings, Email",
      cmd: "account_signup",
      open: async (page, core) => {
        await no_service(core);
        await nav(page, /Settings/).click();
        return filled(page, "Email", "dev@example.com");
      },
    },
    {
      form: "Settings, Account key",
      cmd: "account_login",
      open: async (page, core) => {
        await no_service(core);
        await nav(page, /Settings/).click();
        await page.getByRole("button", { name: "I have an account key" }).click();
        return filled(page, "Account key", "bc_key");
      },
    },
    {
      form: "the project picker, a new project's name",
      cmd: "create_project",
      open: async (page, core) => filled(await picker_sheet(page, core), "Project name", "Books"),
    },
    {
      form: "the project picker, Folder",
      cmd: "link_dir",
      open: async (page, core) => {
        const sheet = await picker_sheet(page, core);
        await sheet.getByRole("button", { name: "From a folder" }).click();
        return filled(sheet, "Folder", "/nonexistent/shop");
      },
    },
    {
      form: "a domain's settings, a new project's name",
      cmd: "create_project",
      open: async (page, core) => {
        await core.host.invoke("add_domain", { host: "shop.test", target: "3000" });
        await nav(page, /Local domains/).click();
        await page.getByRole("button", { name: "Settings for shop.test" }).click();
        const sheet = page.getByRole("dialog", { name: "Domain · shop.test" });
        await sheet.getByRole("combobox", { name: "Project" }).selectOption({ label: "New project…" });
        return filled(sheet, "New project name", "Books");
      },
    },
    {
      form: "the tour, Name",
      cmd: "add_domain",
      tour: true,
      open: async (page) => {
        await page.getByRole("button", { name: "Next" }).click();
        return filled(page, "Name", "myapp");
      },
    },
    {
      form: "the tour, Email",
      cmd: "account_signup",
      tour: true,
      open: async (page, core) => {
        await no_service(core);
        await page.getByRole("button", { name: "Next" }).click();
        await page.getByRole("button", { name: "Next" }).click();
        return filled(page, "Email", "dev@example.com");
      },
    },
  ];

  const TWICE = PRESSES.find((p) => p.how === "Enter twice")!.press;

  describe("every field that submits on Enter", () => {
    for (const { form, cmd, open, tour: in_tour } of FORMS) {
      test(`${form}: Enter twice while its command is under way sends it once`, async () => {
        const c = in_tour ? tour.core : main.core;
        await c.clear();
        for (const d of (await c.host.invoke("list_domains")) as { id: string }[]) {
          await c.host.invoke("remove_domain", { id: d.id });
        }
        const held = holding(cmd);
        const { page, faults } = await c.host.open((in_tour ? tour : main).browser(), {
          layout: !in_tour,
          before: held.before,
        });
        if (in_tour) await page.getByText("1 / 3 · Share").waitFor();
        const field = await open(page, c);
        await TWICE(page, { enter: field, button: field });
        expect(await held.sent(page, cmd)).toBe(1);
        await held.release(page);
        await expect.poll(() => page.locator(".spinner").count()).toBe(0);
        expect(await held.sent(page, cmd)).toBe(1);
        expect(faults).toEqual([]);
        await page.close();
      });
    }
  });

  describe("the tour: its tunnel changed elsewhere", () => {
    const { core, browser } = tour;

    const CHANGES: { change: string; file: string; to: Record<string, unknown> }[] = [
      { change: "renamed", file: "renamed", to: { name: "api" } },
      { change: "moved to a project", file: "moved", to: { project: "Shop" } },
      { change: "given another port", file: "port", to: { port: 3001 } },
    ];
    for (const { change, file, to } of CHANGES) {
      test(`${change} through the API: the tour names it, its error goes, and Share it makes a new one`, async () => {
        await core.clear();
        await core.host.invoke("create_project", { name: "Shop" });
        const { page, faults } = await core.host.open(browser(), { layout: false });
        await page.getByText("1 / 3 · Share").waitFor();
        const share = page.getByRole("button", { name: "Share it" });
        const said = page.getByRole("alert");
        const line = page.locator(".tour .small.dim", { hasText: "elsewhere" });

        await share.click();
        await expect.poll(() => said.textContent()).toBe(not_started(core));
        const [made] = await core.tunnels();
        await core.host.api("PUT", `/v1/tunnels/${made.config.id}`, { ...made.config, ...to });
        await expect.poll(() => line.textContent()).toBe("localhost:3000 was changed elsewhere. Share it makes a new address.");
        // No error is left: neither the press's words nor the client's.
        expect(await said.count()).toBe(0);
        expect(await line.locator("code").allTextContents()).toEqual(["localhost:3000"]);
        expect(await share.isEnabled()).toBe(true);
        await screenshot(page, `press-tour-${file}-elsewhere`);

        // The changed one is left as it is; the press makes a new one.
        const before = as_is(await core.view(made.config.id));
        core.put();
        await share.click();
        await page.getByText("Waiting for Cloudflare to publish the address…").waitFor();
        const all = await core.tunnels();
        expect(all).toHaveLength(2);
        expect(as_is(all.find((t) => t.config.id === made.config.id))).toEqual(before);
        const mine = all.find((t) => t.config.id !== made.config.id)!;
        expect([mine.config.name, mine.config.port, mine.config.project ?? null, mine.status.state]).toEqual([
          "localhost:3000",
          3000,
          null,
          "starting",
        ]);
        expect(await line.count()).toBe(0);
        expect(faults).toEqual([]);
        await page.close();
      });
    }
  });
});
