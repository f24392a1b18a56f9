import { readFileSync } from "node:fs";
import { expect, test } from "vitest";
import { core_text_parts, quoted, type TextPart } from "./core_text";

const shown = (message: string) => core_text_parts(message).map((p) => (p.code ? `[${p.text}]` : p.text));

test.each([
  ["no quotes", "name is required", ["name is required"]],
  ["one quoted value", "`300.1.1.1` is not an IP or a CIDR block", ["[300.1.1.1]", " is not an IP or a CIDR block"]],
  [
    "several quoted values",
    "unknown variant `x`, expected `quick` or `named`",
    ["unknown variant ", "[x]", ", expected ", "[quick]", " or ", "[named]"],
  ],
  [
    "a domain that holds backticks and markup",
    "invalid domain `` `evil`<b>x</b>.local ``: only letters, digits and `-`",
    ["invalid domain ", "[`evil`<b>x</b>.local]", ": only letters, digits and ", "[-]"],
  ],
  [
    "an IP entry that holds backticks and markup",
    "`` `x` <b>bold</b> `` is not an IP or a CIDR block",
    ["[`x` <b>bold</b>]", " is not an IP or a CIDR block"],
  ],
  ["a quoted backtick", "found `` ` `` at 4", ["found ", "[`]", " at 4"]],
  ["runs inside a longer fence", "```a``b`c``` is bad", ["[a``b`c]", " is bad"]],
  ["a fence of two", "``x``", ["[x]"]],
  ["a longer run inside a pair belongs to the value", "`a``b`", ["[a``b]"]],
  ["a value between spaces loses one on each side", "tunnel `  x  ` is running", ["tunnel ", "[ x ]", " is running"]],
  ["a space at one end only stays", "` x` and `y `", ["[ x]", " and ", "[y ]"]],
  ["a backtick without a partner", "expected `,` or ` at 3", ["expected ", "[,]", " or ` at 3"]],
  ["only an opening backtick", "unclosed `value", ["unclosed `value"]],
  ["an empty pair", "header `` is empty", ["header `` is empty"]],
  ["an empty pair, then a value", "``, then `x`", ["``, then ", "[x]"]],
  ["an empty value", "header \\`\\` is empty", ["header ", "[]", " is empty"]],
  [
    "an empty value, then a fence of two",
    "invalid args \\`\\` for command ``a`b``: x",
    ["invalid args ", "[]", " for command ", "[a`b]", ": x"],
  ],
  ["an empty value at each end", "\\`\\` or \\`\\`", ["[]", " or ", "[]"]],
  ["an escaped pair inside a value is the value's", "`` \\`\\` `` and `x`", ["[\\`\\`]", " and ", "[x]"]],
  ["a run that nothing closes", "found ``` at 4", ["found ``` at 4"]],
  ["a run closed by no longer or shorter one", "``a``` b `c`", ["``a``` b ", "[c]"]],
  ["quoted white space", "tunnel ` ` is running", ["tunnel ", "[ ]", " is running"]],
  ["quoted spaces stay whole", "tunnel `   ` is running", ["tunnel ", "[   ]", " is running"]],
  ["lines kept", "a.yml: `x`\nb.yml: bad", ["a.yml: ", "[x]", "\nb.yml: bad"]],
  ["nothing", "", []],
])("%s", (_, message, parts) => {
  expect(shown(message)).toEqual(parts);
});

test("the parts hold every character of the message but the backticks of the quoted values", () => {
  for (const message of ["a `b` c `d", "```", "`a` `` `b`", "found `` ` `` at `` x` ``", "plain", "a \\`\\`\\`\\` b"]) {
    const parts = core_text_parts(message);
    const rebuilt = parts.map((p) => (p.code ? quoted(p.text) : p.text)).join("");
    expect(rebuilt).toBe(message);
    // No empty plain part, and no two plain parts in a row.
    expect(parts.every((p) => p.code || p.text !== "")).toBe(true);
    expect(parts.some((p, i) => i > 0 && !p.code && !parts[i - 1].code)).toBe(false);
  }
});

// The table the core's code_span runs too (tests/cases).
const shared = JSON.parse(readFileSync(new URL("../../../tests/cases/code_spans.json", import.meta.url), "utf8")) as {
  values: { value: string; quoted: string }[];
  messages: { about: string; message: string; parts: TextPart[] }[];
};

test("each value is quoted as the core quotes it", () => {
  expect(shared.values.length).toBeGreaterThan(20);
  for (const { value, quoted: form } of shared.values) expect([value, quoted(value)]).toEqual([value, form]);
});

test("each message the core makes reads back as its parts", () => {
  expect(shared.messages.length).toBeGreaterThan(4);
  for (const { about, message, parts } of shared.messages) {
    expect([about, core_text_parts(message)]).toEqual([about, parts]);
    expect([about, parts.map((p) => (p.code ? quoted(p.text) : p.text)).join("")]).toEqual([about, message]);
  }
});

test("a quoted value shows whole and unchanged, whatever it holds", () => {
  const values = ["shop", "a`b", "``", "`", "```x", "x`", "` `", " x ", " ", "  ", "<b>x</b>", "a\nb", " `", "` ", "`evil`<b>x</b>", "", "\\", "\\`\\`", "`web", "web`"];
  for (const value of values) {
    expect(shown(`${quoted(value)} was made but not filed in ${quoted("Shop")}: \`x\``)).toEqual([
      `[${value}]`,
      " was made but not filed in ",
      "[Shop]",
      ": ",
      "[x]",
    ]);
    expect(shown(`tunnel ${quoted(value)}`)).toEqual(["tunnel ", `[${value}]`]);
  }
});
