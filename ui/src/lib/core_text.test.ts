import { expect, test } from "vitest";
import { core_text_parts, quoted } from "./core_text";

const shown = (message: string) => core_text_parts(message).map((p) => (p.code ? `[${p.text}]` : p.text));

test.each([
  ["no quotes", "name is required", ["name is required"]],
  ["one quoted value", "`300.1.1.1` is not an IP or a CIDR block", ["[300.1.1.1]", " is not an IP or a CIDR block"]],
  [
    "several quoted values",
    "unknown variant `x`, expected `quick` or `named`",
    ["unknown variant ", "[x]", ", expected ", "[quick]", " or ", "[named]"],
  ],
  ["values side by side", "`a``b`", ["[a]", "[b]"]],
  ["a backtick without a partner", "expected `,` or ` at 3", ["expected ", "[,]", " or ` at 3"]],
  ["only an opening backtick", "unclosed `value", ["unclosed `value"]],
  ["an empty pair", "header `` is empty", ["header `` is empty"]],
  ["an empty pair, then a value", "``, then `x`", ["``, then ", "[x]"]],
  ["a quoted backtick the core wrote as it found it", "found ``` at 4", ["found ``` at 4"]],
  ["quoted white space", "tunnel ` ` is running", ["tunnel ", "[ ]", " is running"]],
  ["lines kept", "a.yml: `x`\nb.yml: bad", ["a.yml: ", "[x]", "\nb.yml: bad"]],
  ["nothing", "", []],
])("%s", (_, message, parts) => {
  expect(shown(message)).toEqual(parts);
});

test("the parts hold every character of the message but the backticks of the quoted values", () => {
  for (const message of ["a `b` c `d", "``x``", "```", "`a` `` `b`", "plain"]) {
    const parts = core_text_parts(message);
    const rebuilt = parts.map((p) => (p.code ? `\`${p.text}\`` : p.text)).join("");
    expect(rebuilt).toBe(message);
    // No empty part, and no two plain parts in a row.
    expect(parts.every((p) => p.text !== "")).toBe(true);
    expect(parts.some((p, i) => i > 0 && !p.code && !parts[i - 1].code)).toBe(false);
  }
});

test("a quoted name shows as one code part, whatever it holds", () => {
  expect(shown(`${quoted("shop")} was made: cloudflared not found at \`/x\``)).toEqual([
    "[shop]",
    " was made: cloudflared not found at ",
    "[/x]",
  ]);
  expect(shown(`${quoted("a`b")} was made: \`x\``)).toEqual(["[a\u02cbb]", " was made: ", "[x]"]);
});
