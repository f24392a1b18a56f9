// The core's messages quote values in backticks ("`300.1.1.1` is not an IP
// or a CIDR block"). A value may hold backticks itself, so the core writes it
// as a Markdown code span is written: between two runs of backticks longer
// than any run inside it, with a space on each side when it begins or ends
// with a backtick (code_span in the core). No code span holds nothing, so an
// empty value is two backticks each behind a backslash, which Markdown shows
// as two backticks that open nothing. A view shows a quoted value as code and
// the rest of the text as the core wrote it.

export interface TextPart {
  text: string;
  // A value the message quoted, without its backticks.
  code: boolean;
}

// The length of the run of backticks that starts at `at`.
function run_at(message: string, at: number): number {
  let end = at;
  while (message[end] === "`") end++;
  return end - at;
}

// Where the next run of exactly `length` backticks from `from` starts, or -1.
function closing_run(message: string, from: number, length: number): number {
  for (let at = message.indexOf("`", from); at >= 0; ) {
    const run = run_at(message, at);
    if (run === length) return at;
    at = message.indexOf("`", at + run);
  }
  return -1;
}

// The empty value, which pairs with no run of backticks.
const EMPTY = "\\`\\`";

// Whether a value begins and ends with a space and holds more than spaces:
// such a value is read without its first and last space.
function between_spaces(value: string): boolean {
  return value.startsWith(" ") && value.endsWith(" ") && /[^ ]/.test(value);
}

// The message cut into plain and quoted parts, read as Markdown reads code
// spans: a run of backticks opens a value that the next run of as many
// backticks closes, and a value between two spaces loses one from each end
// unless it is all spaces. A run that nothing closes stays in the text, and
// so does a bare pair (two backticks are one run, which only another run of
// two would close). Outside a value, the escaped pair is the empty value.
// Line breaks stay as they are, in a value too.
export function core_text_parts(message: string): TextPart[] {
  const parts: TextPart[] = [];
  let plain = "";
  let at = 0;
  const quote = (value: string) => {
    if (plain !== "") parts.push({ text: plain, code: false });
    plain = "";
    parts.push({ text: value, code: true });
  };
  for (;;) {
    const open = message.indexOf("`", at);
    if (open < 0) {
      plain += message.slice(at);
      break;
    }
    if (open > at && message.startsWith(EMPTY, open - 1)) {
      plain += message.slice(at, open - 1);
      quote("");
      at = open - 1 + EMPTY.length;
      continue;
    }
    const fence = run_at(message, open);
    const close = closing_run(message, open + fence, fence);
    plain += message.slice(at, close < 0 ? open + fence : open);
    at = open + fence;
    if (close < 0) continue;
    const value = message.slice(at, close);
    quote(between_spaces(value) ? value.slice(1, -1) : value);
    at = close + fence;
  }
  if (plain !== "") parts.push({ text: plain, code: false });
  return parts;
}

// A value quoted the way the core quotes one, so that a page's own message
// built around a core message shows it as code too, whole and unchanged.
export function quoted(value: string): string {
  if (value === "") return EMPTY;
  const longest = (value.match(/`+/g) ?? []).reduce((most, run) => Math.max(most, run.length), 0);
  const fence = "`".repeat(longest + 1);
  const pad = value.startsWith("`") || value.endsWith("`") || between_spaces(value);
  return pad ? `${fence} ${value} ${fence}` : `${fence}${value}${fence}`;
}
