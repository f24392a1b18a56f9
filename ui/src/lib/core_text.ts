// The core's messages quote values in backticks ("`300.1.1.1` is not an IP
// or a CIDR block"). A view shows a quoted value as code and the rest of the
// text as the core wrote it.

export interface TextPart {
  text: string;
  // A value the message quoted, without its backticks.
  code: boolean;
}

// The message cut into plain and quoted parts, backticks paired from the
// left. A backtick left without a partner stays in the text, and so does an
// empty pair (there is no value to show); the parts joined give the message
// without the backticks of the quoted parts.
export function core_text_parts(message: string): TextPart[] {
  const parts: TextPart[] = [];
  let plain = "";
  let at = 0;
  for (;;) {
    const open = message.indexOf("`", at);
    const close = open < 0 ? -1 : message.indexOf("`", open + 1);
    if (close < 0) {
      plain += message.slice(at);
      break;
    }
    plain += message.slice(at, open);
    if (close === open + 1) {
      plain += "``";
    } else {
      if (plain !== "") parts.push({ text: plain, code: false });
      plain = "";
      parts.push({ text: message.slice(open + 1, close), code: true });
    }
    at = close + 1;
  }
  if (plain !== "") parts.push({ text: plain, code: false });
  return parts;
}

// A name quoted the way the core quotes one, so that a page's own message
// built around a core message shows it as code too. A backtick in the name
// becomes a modifier grave accent, which looks the same and leaves the
// pairing of the message's other quotes alone.
export function quoted(name: string): string {
  return `\`${name.replaceAll("`", "\u02cb")}\``;
}
