// The tables of cases the core runs too (tests/cases at the top of the
// repository), so that what the page and the core decide about the same
// text cannot drift apart.
import { readFileSync } from "node:fs";
import { expect, test } from "vitest";
import { parse_target } from "./domains";
import { is_secret_header } from "./secret_headers";

function table<T>(name: string): T {
  return JSON.parse(readFileSync(new URL(`../../../tests/cases/${name}`, import.meta.url), "utf8")) as T;
}

interface SecretCase {
  name: string;
  secret: boolean;
}

test("secret header names: the core's table", () => {
  const { cases } = table<{ cases: SecretCase[] }>("secret_headers.json");
  expect(cases.length).toBeGreaterThan(20);
  for (const c of cases) expect([c.name, is_secret_header(c.name)]).toEqual([c.name, c.secret]);
});

interface Answer {
  host: string;
  port: number;
  tls: boolean;
}

interface TargetCase {
  target: string;
  host?: string;
  port?: number;
  tls?: boolean;
  error?: string;
  ui?: Answer;
  ui_error?: string;
}

interface TargetTable {
  loopback: { names: string[]; becomes: string };
  cases: TargetCase[];
}

test("target texts: the core's table, through the loopback rule", () => {
  const { loopback, cases } = table<TargetTable>("service_targets.json");
  expect(cases.length).toBeGreaterThan(30);
  const through_loopback = (host: string) => (loopback.names.includes(host) ? loopback.becomes : host);
  for (const c of cases) {
    const got = parse_target(c.target);
    if (c.ui_error !== undefined) {
      expect([c.target, got]).toEqual([c.target, { ok: false, message: c.ui_error }]);
      continue;
    }
    expect([c.target, got.ok]).toEqual([c.target, true]);
    if (!got.ok) continue;
    const answer = { host: got.value.target_host, port: got.value.port, tls: got.value.target_tls };
    if (c.ui !== undefined) {
      expect([c.target, answer]).toEqual([c.target, c.ui]);
    } else {
      const core = { host: c.host, port: c.port, tls: c.tls };
      expect([c.target, { ...answer, host: through_loopback(answer.host) }]).toEqual([c.target, core]);
    }
  }
});
