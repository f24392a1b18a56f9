// One built page served and one Chromium for a file of browser tests.
import { afterAll, beforeAll } from "vitest";
import type { Server } from "node:http";
import { launch, serve_dist, type Browser } from "./harness";

export interface Suite {
  url: string;
  browser: Browser;
}

export function browser_suite(viewport?: { width: number; height: number }): Suite {
  const suite = {} as Suite;
  let server: Server | undefined;
  beforeAll(async () => {
    const served = await serve_dist();
    server = served.server;
    suite.url = served.url;
    suite.browser = await launch(viewport);
  });
  afterAll(async () => {
    await suite.browser?.close();
    server?.close();
  });
  return suite;
}
