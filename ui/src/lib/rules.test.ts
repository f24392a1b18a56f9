import { afterEach, describe, expect, test, vi } from "vitest";
import {
  default_rules,
  format_header_rules,
  generate_secret,
  header_rule_refusal,
  offline_page_of,
  parse_header_rules,
  rules_empty,
  rules_of,
} from "./rules";
import type { HeaderRule } from "./types";

describe("parse_header_rules", () => {
  test("set, append and remove lines; comments and empty lines skipped", () => {
    expect(parse_header_rules("Host: {{original_host}}\n\n# a note\n+Via: bramblecot \n  -X-Debug  ")).toEqual({
      ok: true,
      rules: [
        { name: "Host", value: "{{original_host}}", mode: "set" },
        { name: "Via", value: "bramblecot", mode: "append" },
        { name: "X-Debug", value: "", mode: "remove" },
      ],
    });
  });

  test("a value keeps its inner colons", () => {
    expect(parse_header_rules("X-Url: http://a:1/b")).toEqual({
      ok: true,
      rules: [{ name: "X-Url", value: "http://a:1/b", mode: "set" }],
    });
  });

  test.each([
    ["X Bad: 1", '"X Bad" is not a valid header name'],
    ["no colon here", '"no colon here": expected "Name: value"'],
    ["+also none", '"+also none": expected "Name: value"'],
    ["-", '"" is not a valid header name'],
    ["- X Y", '"X Y" is not a valid header name'],
    [": value", '"" is not a valid header name'],
    ["Good: 1\nBad line", '"Bad line": expected "Name: value"'],
  ])("%j fails with %j", (text, message) => {
    expect(parse_header_rules(text)).toEqual({ ok: false, message });
  });

  test("format and parse round trip", () => {
    const rules: HeaderRule[] = [
      { name: "X-A", value: "1", mode: "set" },
      { name: "X-B", value: "two words", mode: "append" },
      { name: "X-C", value: "", mode: "remove" },
      { name: "X-D", value: "{{target_host}}:8080", mode: "set" },
    ];
    const text = format_header_rules(rules);
    expect(text).toBe("X-A: 1\n+X-B: two words\n-X-C\nX-D: {{target_host}}:8080");
    expect(parse_header_rules(text)).toEqual({ ok: true, rules });
  });
});

describe("generate_secret", () => {
  afterEach(() => vi.restoreAllMocks());

  test("twelve characters of 0-9 and a-z from the secure source", () => {
    const spy = vi.spyOn(crypto, "getRandomValues");
    const seen = new Set<string>();
    for (let i = 0; i < 200; i++) {
      const s = generate_secret();
      expect(s).toMatch(/^[0-9a-z]{12}$/);
      seen.add(s);
    }
    expect(seen.size).toBe(200);
    expect(spy).toHaveBeenCalled();
  });

  test("bytes past the last whole alphabet are skipped, not folded", () => {
    let call = 0;
    vi.spyOn(crypto, "getRandomValues").mockImplementation(<T extends ArrayBufferView | null>(a: T): T => {
      const bytes = a as unknown as Uint8Array;
      // First fill: only bytes that would bias the draw; then 35s ("z").
      bytes.fill(call++ === 0 ? 255 : 35);
      return a;
    });
    expect(generate_secret()).toBe("zzzzzzzzzzzz");
  });
});

describe("rules values", () => {
  test("rules_of fills absent lists and nulls", () => {
    expect(
      rules_of({ preserve_host: true, headers: [], basic_auth: ["a:b"], inspect: false }),
    ).toEqual({ ...default_rules(), preserve_host: true, basic_auth: ["a:b"], inspect: false });
  });

  test("rules_empty ignores the two switches", () => {
    expect(rules_empty({ ...default_rules(), preserve_host: true, inspect: false })).toBe(true);
    expect(rules_empty({ ...default_rules(), secret_link: "x" })).toBe(false);
    expect(rules_empty({ ...default_rules(), offline: { title: "t", message: "" } })).toBe(false);
    expect(rules_empty({ ...default_rules(), deny_ips: ["1.2.3.4"] })).toBe(false);
  });

  test("offline_page_of", () => {
    const v = default_rules();
    expect(offline_page_of(v, { title: "  " })).toBeNull();
    expect(offline_page_of(v, { title: " Back soon " })).toEqual({ title: " Back soon ", message: "" });
    const w = { ...v, offline: { title: "T", message: "M" } };
    expect(offline_page_of(w, { message: "" })).toEqual({ title: "T", message: "" });
    expect(offline_page_of({ ...v, offline: { title: "", message: "M" } }, { message: " " })).toBeNull();
  });
});

describe("header_rule_refusal", () => {
  const rules: HeaderRule[] = [
    { name: "X-Env", value: "1", mode: "set" },
    { name: "Transfer-Encoding", value: "chunked", mode: "set" },
  ];
  const framing = "header `Transfer-Encoding` frames the request, which the proxy does alone: a header rule cannot change it";
  test.each([
    ["no error", null, rules, null],
    ["a refusal naming a typed rule", framing, rules, framing],
    ["one about a typed rule's value", "the value of header `X-Env` cannot hold a line break or a NUL character", rules,
      "the value of header `X-Env` cannot hold a line break or a NUL character"],
    ["a refusal naming a rule no longer typed", framing, rules.slice(0, 1), null],
    ["another error", "domain not found", rules, null],
    ["a name only in part", "header `X-Env-2` frames the request", rules, null],
    ["a name that holds a backtick", "the value of header ``X`Y`` cannot hold a line break or a NUL character",
      [{ name: "X`Y", value: "a", mode: "set" }], "the value of header ``X`Y`` cannot hold a line break or a NUL character"],
  ] as const)("%s", (_, error, headers, want) => {
    expect(header_rule_refusal(error, [...headers])).toBe(want);
  });
});
