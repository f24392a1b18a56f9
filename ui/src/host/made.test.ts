import { expect, test } from "vitest";
import { TunnelNotStarted, type TunnelWish } from "./made";

const wish = (over: Partial<TunnelWish> = {}): TunnelWish => ({
  name: "shop",
  port: 3000,
  kind: { kind: "quick" },
  autostart: false,
  project: "Shop",
  start: true,
  ...over,
});

test.each([
  ["filing, to start", "file", wish(), "`shop` was made but not filed in `Shop` and did not start: no project called Shop"],
  ["filing, not to start", "file", wish({ start: false }), "`shop` was made but not filed in `Shop`: no project called Shop"],
  ["a change, to start", "change", wish(), "`shop` was made but did not start: no project called Shop"],
  ["a change, not to start", "change", wish({ start: false }), "`shop` was made but not changed: no project called Shop"],
  ["the start", "start", wish(), "`shop` was made but did not start: no project called Shop"],
] as const)("after %s the message says the tunnel exists and what did not happen", (_, step, w, message) => {
  expect(new TunnelNotStarted("id", "shop", step, w, "no project called Shop").message).toBe(message);
});
