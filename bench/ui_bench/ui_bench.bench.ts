// The page against the desktop test program and its real core, in
// Debian's Chromium. Two figures, with the load average beside them:
//  1. navigation to the main layout (the "Sections" navigation on screen),
//     with where the time went in one load: the document, the scripts, the
//     first frame of the page, and each command the page sent;
//  2. the request inspector with 500 exchanges recorded through the proxy,
//     handling ArrowDown: the key's handler, the render and the layout.
// Measured, never asserted: run it by hand (bench/ui_bench/run).
import { writeFileSync } from "node:fs";
import { createServer, request, type Server } from "node:http";
import { cpus, loadavg } from "node:os";
import { start_desktop, wait_until, type DesktopHost } from "../../ui/e2e/desktop_host";
import { launch, type Browser } from "../../ui/e2e/harness";

const LOADS = 9;
const KEYS = 30;
const EXCHANGES = 500;

const median = (v: number[]) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const ms = (v: number) => `${v.toFixed(1)} ms`;
const load = () => `load average ${loadavg()[0].toFixed(1)} on ${cpus().length} CPUs`;

// Runs in the page before its own scripts: marks the first frame and the
// main layout as they reach the document, and times every command sent
// through the test bridge.
function instrument() {
  const w = window as unknown as { __bench: { calls: { cmd: string; start: number; end: number }[] } };
  w.__bench = { calls: [] };
  const inner = window.fetch.bind(window);
  window.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input instanceof Request ? input.url : input);
    if (!url.endsWith("/invoke")) return inner(input, init);
    const cmd = (JSON.parse(String(init?.body ?? "{}")) as { cmd?: string }).cmd ?? "?";
    const start = performance.now();
    const res = await inner(input, init);
    const body = await res.clone().text();
    w.__bench.calls.push({ cmd, start, end: performance.now() });
    void body;
    return res;
  };
  const seen = new Set<string>();
  const mark = (name: string, selector: string) => {
    if (!seen.has(name) && document.querySelector(selector)) {
      seen.add(name);
      performance.mark(name);
    }
  };
  new MutationObserver(() => {
    mark("frame", ".frame");
    mark("main-layout", 'nav[aria-label="Sections"]');
  }).observe(document, { childList: true, subtree: true });
}

type TraceEvent = { name: string; ph: string; ts: number; dur?: number; tid: number; pid: number; args?: { name?: string } };

// One more load under Chromium's tracing: the work of the page's main thread
// from navigation to the main layout, summed by kind.
async function traced_load(browser: Browser, url: string): Promise<string[]> {
  const page = await browser.newPage();
  const cdp = await page.context().newCDPSession(page);
  const events: TraceEvent[] = [];
  cdp.on("Tracing.dataCollected", (e: { value: TraceEvent[] }) => events.push(...e.value));
  await cdp.send("Tracing.start", {
    categories: "toplevel,devtools.timeline,blink.user_timing,v8.execute,loading",
    transferMode: "ReportEvents",
  });
  await page.addInitScript(instrument);
  await page.goto(url);
  await page.getByRole("navigation", { name: "Sections" }).waitFor({ timeout: 30000 });
  const done = new Promise((ok) => cdp.once("Tracing.tracingComplete", ok));
  await cdp.send("Tracing.end");
  await done;
  await page.close();
  // UI_BENCH_TRACE names a file for the whole trace, to open in a trace viewer.
  if (process.env.UI_BENCH_TRACE) writeFileSync(process.env.UI_BENCH_TRACE, JSON.stringify({ traceEvents: events }));
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain" && events.some((x) => x.tid === e.tid && x.name === "main-layout"));
  const start = events.find((e) => e.name === "navigationStart" && e.tid === main?.tid)?.ts ?? events.find((e) => e.name === "fetchStart")?.ts;
  const end = events.find((e) => e.name === "main-layout" && e.tid === main?.tid)?.ts;
  if (!main || start === undefined || end === undefined) return ["  (the trace did not hold the page's main thread)"];
  // Top-level work only: tasks, and what runs directly in them.
  const top = events.filter((e) => e.tid === main.tid && e.pid === main.pid && e.ph === "X" && e.ts >= start && e.ts <= end);
  const tasks = top.filter((e) => e.name === "RunTask");
  const busy = tasks.reduce((n, e) => n + (e.dur ?? 0), 0) / 1000;
  const kinds = new Map<string, number>();
  for (const t of tasks) {
    const inner = top.filter((e) => e !== t && e.ts >= t.ts && e.ts + (e.dur ?? 0) <= t.ts + (t.dur ?? 0));
    // The outermost events inside the task.
    for (const e of inner) {
      if (inner.some((o) => o !== e && o.ts <= e.ts && o.ts + (o.dur ?? 0) >= e.ts + (e.dur ?? 0) && (o.dur ?? 0) > (e.dur ?? 0))) continue;
      kinds.set(e.name, (kinds.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
    }
  }
  return [
    `  traced load: main layout at ${ms((end - start) / 1000)}, the page's main thread busy ${ms(busy)} of it:`,
    ...[...kinds.entries()]
      .sort((a, b) => b[1] - a[1])
      .slice(0, 12)
      .map(([name, t]) => `    ${name}: ${ms(t)}`),
  ];
}

interface LoadFigures {
  layout: number;
  frame: number;
  response: number;
  domContentLoaded: number;
  resources: { name: string; start: number; end: number }[];
  calls: { cmd: string; start: number; end: number }[];
}

describe("the page against the desktop program", () => {
  let host: DesktopHost;
  let browser: Browser;
  let upstream: Server;

  beforeAll(async () => {
    upstream = createServer((req, res) => {
      req.resume();
      req.on("end", () => {
        res.writeHead(200, { "content-type": "application/json" });
        res.end(JSON.stringify({ path: req.url }));
      });
    });
    await new Promise<void>((ok) => upstream.listen(0, "127.0.0.1", () => ok()));
    host = await start_desktop();
    await wait_until("the proxy", async () => ((await host.invoke("proxy_status")) as { running: boolean }).running);
    browser = await launch({ width: 1320, height: 820 });
  });

  afterAll(async () => {
    await browser?.close();
    await host?.stop();
    upstream?.close();
  });

  test("navigation to the main layout", async () => {
    const runs: LoadFigures[] = [];
    for (let i = 0; i < LOADS; i++) {
      const page = await browser.newPage();
      await page.addInitScript(instrument);
      await page.goto(`http://127.0.0.1:${host.bridge.port}/#bridge=${host.bridge.token}`);
      await page.getByRole("navigation", { name: "Sections" }).waitFor({ timeout: 30000 });
      // The reads the page started at load are part of the picture.
      await page.waitForTimeout(300);
      runs.push(
        await page.evaluate(() => {
          const at = (name: string) => performance.getEntriesByName(name)[0]?.startTime ?? NaN;
          const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
          const resources = (performance.getEntriesByType("resource") as PerformanceResourceTiming[])
            .filter((r) => !r.name.endsWith("/invoke") && !r.name.endsWith("/events"))
            .map((r) => ({ name: new URL(r.name).pathname, start: r.startTime, end: r.responseEnd }));
          return {
            layout: at("main-layout"),
            frame: at("frame"),
            response: nav.responseEnd,
            domContentLoaded: nav.domContentLoadedEventEnd,
            resources,
            calls: (window as unknown as { __bench: { calls: LoadFigures["calls"] } }).__bench.calls,
          };
        }),
      );
      await page.close();
    }
    // The first load warms the program's page table and Chromium's caches.
    const warm = runs.slice(1);
    const typical = [...warm].sort((a, b) => a.layout - b.layout)[Math.floor(warm.length / 2)];
    const lines = [
      `navigation to the main layout: median ${ms(median(warm.map((r) => r.layout)))} over ${warm.length} loads (first load ${ms(runs[0].layout)}; ${load()})`,
      `  first frame of the page: median ${ms(median(warm.map((r) => r.frame)))}`,
      `  a median load: document ${ms(typical.response)}, DOMContentLoaded ${ms(typical.domContentLoaded)}, frame ${ms(typical.frame)}, main layout ${ms(typical.layout)}`,
      ...typical.resources.map((r) => `    ${r.name}: ${ms(r.start)} → ${ms(r.end)}`),
      ...typical.calls
        .sort((a, b) => a.start - b.start)
        .map((c) => `    ${c.cmd}: ${ms(c.start)} → ${ms(c.end)} (${ms(c.end - c.start)})`),
    ];
    lines.push(...(await traced_load(browser, `http://127.0.0.1:${host.bridge.port}/#bridge=${host.bridge.token}`)));
    console.log(lines.join("\n"));
  });

  test(`the request inspector with ${EXCHANGES} exchanges handling a key`, async () => {
    const port = (upstream.address() as { port: number }).port;
    await host.invoke("add_domain", { host: "bench", target: String(port) });
    for (let i = 0; i < EXCHANGES; i++) {
      await new Promise<void>((ok, fail) => {
        const req = request(
          { host: "127.0.0.1", port: host.httpPort, path: `/api/items/${i}?page=${i % 13}`, headers: { host: "bench.local" } },
          (res) => {
            res.resume();
            res.on("end", () => ok());
          },
        );
        req.on("error", fail);
        req.end();
      });
    }
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${host.bridge.port}/#bridge=${host.bridge.token}`);
    await page.getByRole("navigation", { name: "Sections" }).getByRole("button", { name: /Requests/ }).click();
    const rows = page.getByRole("listbox", { name: "Captured requests" }).getByRole("option");
    await wait_until("the recorded exchanges", async () => (await rows.count()) >= EXCHANGES);
    await rows.first().click();
    const times: number[] = [];
    for (let i = 0; i < KEYS; i++) {
      const t = await page.evaluate(async () => {
        const chosen = () => document.querySelector('[role="option"][aria-selected="true"]')?.getAttribute("data-id");
        const before = chosen();
        const t0 = performance.now();
        document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
        // React commits a key's update before the next task; reading the
        // layout then makes the browser lay the page out.
        await Promise.resolve();
        void document.body.offsetHeight;
        const t1 = performance.now();
        if (chosen() === before) throw new Error("the selection did not move");
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return t1 - t0;
      });
      times.push(t);
    }
    console.log(
      `request inspector, ${EXCHANGES} exchanges, ArrowDown (handler, render, layout): median ${ms(median(times))}, max ${ms(Math.max(...times))} over ${KEYS} keys (${load()})`,
    );
    await page.close();
  });
});
