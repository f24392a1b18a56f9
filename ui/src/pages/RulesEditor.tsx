import { useId, useLayoutEffect, useRef, useState } from "react";
import { format_header_rules, generate_secret, lines_of, offline_page_of, parse_header_rules, type Rules } from "../lib/rules";
import { Button, CoreText, Field, TextArea, TextInput, Toggle } from "../widgets/basic";

export function rules_count(value: Rules): number {
  return (
    value.headers.length +
    value.basic_auth.length +
    value.allow_ips.length +
    value.deny_ips.length +
    (value.secret_link ? 1 : 0) +
    (value.offline ? 1 : 0)
  );
}

export function RulesEditor({
  value,
  onChange,
  onValid,
  originalHostHint,
  switches = true,
  open,
  refusal = null,
}: {
  value: Rules;
  onChange: (value: Rules) => void;
  onValid: (valid: boolean) => void;
  originalHostHint: string;
  switches?: boolean;
  open?: boolean;
  // The core's refusal of the last save for one of these header rules
  // (header_rule_refusal), shown under them while the text parses.
  refusal?: string | null;
}) {
  const [headersText, setHeadersText] = useState(() => format_header_rules(value.headers));
  const [authText, setAuthText] = useState(() => value.basic_auth.join("\n"));
  const [allowText, setAllowText] = useState(() => value.allow_ips.join("\n"));
  const [denyText, setDenyText] = useState(() => value.deny_ips.join("\n"));
  const [headersError, setHeadersError] = useState<string | null>(null);
  const offlineMessageId = useId();
  const n = rules_count(value);
  const [initiallyOpen] = useState(() => open ?? n > 0);

  // The refusal comes back from a Save, with the sheet scrolled wherever it
  // was left: often just far enough to show the rules, so that the message
  // lands under the sheet's lower edge. It is brought into the sheet's view,
  // with its fold open if it had been closed since.
  const fold = useRef<HTMLDetailsElement>(null);
  const refusalText = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    if (refusal === null || !fold.current) return;
    fold.current.open = true;
    refusalText.current?.scrollIntoView({ block: "nearest" });
  }, [refusal]);

  return (
    <div className="rules-editor">
      {switches && (
        <>
          <Toggle
            checked={value.inspect}
            onChange={(inspect) => onChange({ ...value, inspect })}
            label="Record traffic in Requests"
            hint="Every exchange shows up in Requests, with its headers and its body."
          />
          <Toggle
            checked={value.preserve_host}
            onChange={(preserve_host) => onChange({ ...value, preserve_host })}
            label="Tell your server its public name"
            hint={`Sends ${originalHostHint} as the Host header instead of the target address, so links your server builds carry that name. Vite and Django refuse unknown hosts unless configured for it.`}
          />
        </>
      )}
      <details className="fold" open={initiallyOpen} ref={fold}>
        <summary className="fold-summary">
          <span>Access, headers and the offline page</span>
          <span className="fold-count">{n === 0 ? "none set" : `${n} set`}</span>
        </summary>
        <div className="fold-body">
          <Field
            label="Header rules"
            error={headersError ?? (refusal !== null && <CoreText text={refusal} />)}
            errorRef={refusalText}
            // Quoted the way the core quotes, and shown the same way.
            hint={
              <CoreText text="One per line. `Name: value` sets, `+Name: value` appends, `-Name` removes. Use {{original_host}} and {{target_host}}." />
            }
          >
            <TextArea
              className="input-mono"
              rows={3}
              spellCheck={false}
              placeholder={"Host: shop.example.com\n-X-Debug"}
              value={headersText}
              onChange={(e) => {
                const text = e.target.value;
                setHeadersText(text);
                const parsed = parse_header_rules(text);
                if (parsed.ok) {
                  setHeadersError(null);
                  onValid(true);
                  onChange({ ...value, headers: parsed.rules });
                } else {
                  setHeadersError(parsed.message);
                  onValid(false);
                }
              }}
            />
          </Field>
          <Field
            label="Basic auth"
            // Shown as the header rules' hint shows its forms.
            hint={<CoreText text="One `user:password` per line. Visitors get a browser login prompt." />}
          >
            <TextArea
              className="input-mono"
              rows={2}
              spellCheck={false}
              placeholder="alice:correct-horse"
              value={authText}
              onChange={(e) => {
                setAuthText(e.target.value);
                onChange({ ...value, basic_auth: lines_of(e.target.value) });
              }}
            />
          </Field>
          <Field
            label="Secret link"
            hint="When set, the address answers 404 unless the visitor opened it once with ?bc=<secret>; a cookie keeps them in afterwards."
          >
            <div className="row">
              <TextInput
                mono
                placeholder="off"
                value={value.secret_link ?? ""}
                onChange={(e) => {
                  const t = e.target.value.trim();
                  onChange({ ...value, secret_link: t === "" ? null : t });
                }}
              />
              <Button onClick={() => onChange({ ...value, secret_link: generate_secret() })}>Generate</Button>
            </div>
          </Field>
          <div className="row row-split">
            <Field label="Allowed IPs" hint="One IP or CIDR per line. Empty means everyone.">
              <TextArea
                className="input-mono"
                rows={2}
                spellCheck={false}
                placeholder={"82.64.0.0/16\n2001:db8::/32"}
                value={allowText}
                onChange={(e) => {
                  setAllowText(e.target.value);
                  onChange({ ...value, allow_ips: lines_of(e.target.value) });
                }}
              />
            </Field>
            <Field label="Blocked IPs" hint="Checked after the allowed list.">
              <TextArea
                className="input-mono"
                rows={2}
                spellCheck={false}
                placeholder="203.0.113.9"
                value={denyText}
                onChange={(e) => {
                  setDenyText(e.target.value);
                  onChange({ ...value, deny_ips: lines_of(e.target.value) });
                }}
              />
            </Field>
          </div>
          <Field
            label="Offline page"
            hint="Shown instead of the built-in error when the target does not answer. Leave both empty for the default; a public URL never shows the address behind it."
          >
            <div className="stack">
              <TextInput
                placeholder="Back at 14:00"
                aria-label="Offline page title"
                value={value.offline?.title ?? ""}
                onChange={(e) => onChange({ ...value, offline: offline_page_of(value, { title: e.target.value }) })}
              />
              <TextArea
                // The field's caption names the title; the message names itself.
                id={offlineMessageId}
                rows={2}
                aria-label="Offline page message"
                placeholder="We are deploying. Try again in a few minutes."
                value={value.offline?.message ?? ""}
                onChange={(e) => onChange({ ...value, offline: offline_page_of(value, { message: e.target.value }) })}
              />
            </div>
          </Field>
        </div>
      </details>
    </div>
  );
}
