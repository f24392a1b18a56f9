// Pieces the Public URLs and Local domains pages share.
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { error_text } from "../host/commands";
import { group_by_project, short_source, type Grouped } from "../lib/endpoints";
import { PORT_ERROR, read_port } from "../lib/tunnels";
import { Button, CodeText, Eyebrow, Field, MessageNotice, Notice, Spinner, TextInput } from "../widgets/basic";

export { unreported } from "../host/commands";
export { copy_with_toast } from "../host/shell";

// A key handler that submits a field's form on Enter, as its button does:
// not while the form is busy (its button disabled, its press under way), so
// that Enter again or a click and then Enter sends nothing more. A held
// key's repeats are one press. The page has drawn the busy state of a press
// before the next key arrives: key events come one task at a time, and
// React draws a press's state before the task after it.
export const on_enter =
  (action: () => void, busy: boolean) =>
  (e: KeyboardEvent<HTMLElement>): void => {
    if (e.key === "Enter" && !e.repeat && !busy) action();
  };

// What the App hands a page of endpoints: the project scope, and an endpoint
// to open (picked elsewhere) with the callback that says it was opened.
export interface EndpointPageProps {
  scope: string | null;
  openId: string | null;
  onOpened: () => void;
}

// Opens the requested endpoint once it is in the list; a request for one not
// (yet) listed waits for a later list.
export function use_open_request<T>(
  openId: string | null,
  items: T[],
  idOf: (item: T) => string,
  open: (item: T) => void,
  onOpened: () => void,
): void {
  // The callbacks are fresh every render; the request and the list decide.
  const latest = useRef({ idOf, open, onOpened });
  useLayoutEffect(() => {
    latest.current = { idOf, open, onOpened };
  });
  useEffect(() => {
    if (openId === null) return;
    const { idOf, open, onOpened } = latest.current;
    const item = items.find((x) => idOf(x) === openId);
    if (item !== undefined) {
      open(item);
      onOpened();
    }
  }, [openId, items]);
}

// An id for an input and a function that focuses it (a field whose check
// failed takes the focus back).
export function use_focus_target(): [string, () => void] {
  const id = useId();
  return [id, () => document.getElementById(id)?.focus()];
}

// An endpoint declared in a project file: edits last until the next reload.
export function DeclaredNotice({ source, project }: { source: string; project?: string | null }) {
  return (
    <Notice tone="warn">
      Declared in <CodeText>{source}</CodeText>
      {project ? ` for ${project}` : ""}. Changes saved here hold until the next reload, which happens at every start;
      edit the file to keep them.
    </Notice>
  );
}

// The endpoints of a page, grouped by project. Heads show only without a
// scope, and only when they tell something: a project, or more than one group.
export function EndpointGroups<T extends Grouped>({
  items,
  scope,
  keyOf,
  render,
}: {
  items: T[];
  scope: string | null;
  keyOf: (item: T) => string;
  render: (item: T) => ReactNode;
}) {
  const groups = group_by_project(items);
  return (
    <div className="endpoint-groups">
      {groups.map((g) => {
        const head = scope === null && (g.project !== null || groups.length > 1);
        return (
          <section className="endpoint-group" key={g.key} aria-label={g.project ?? "Added in the app"}>
            {head && (
              <div className="group-head">
                <Eyebrow>{g.project ?? "Added in the app"}</Eyebrow>
                {g.source && (
                  <span className="group-source mono11 dim" title={g.source}>
                    {short_source(g.source)}
                  </span>
                )}
              </div>
            )}
            {g.items.map((item) => (
              <div className="endpoint-item" key={keyOf(item)}>
                {render(item)}
              </div>
            ))}
          </section>
        );
      })}
    </div>
  );
}

// One action of a view: busy while it runs (under the key it was given, for
// a view with several buttons), and its failure's text, cleared when an
// action starts. Views whose actions share one error notice hand in that
// notice's state. Actions may overlap: each is busy until it ends itself.
export type ErrorHold = readonly [string | null, (text: string | null) => void];

export interface Action {
  // Whether any action runs.
  busy: boolean;
  // Whether an action runs under this key.
  is_busy: (key: string) => boolean;
  error: string | null;
  setError: (text: string | null) => void;
  // Whether the action succeeded.
  run: (action: () => Promise<unknown>, key?: string) => Promise<boolean>;
  // Busy while the action runs, whose failure is left to the caller.
  busy_while: <T>(action: () => Promise<T>, key?: string) => Promise<T>;
}

// How many actions run under each key; a key with none is not listed.
type Running = ReadonlyMap<string, number>;

function count(running: Running, key: string, step: 1 | -1): Running {
  const next = new Map(running);
  const n = (next.get(key) ?? 0) + step;
  if (n > 0) next.set(key, n);
  else next.delete(key);
  return next;
}

export function use_action(shared?: ErrorHold): Action {
  const [running, setRunning] = useState<Running>(() => new Map());
  const own = useState<string | null>(null);
  const [error, setError] = shared ?? own;
  const busy_while = async <T,>(action: () => Promise<T>, key = ""): Promise<T> => {
    setRunning((r) => count(r, key, 1));
    try {
      return await action();
    } finally {
      setRunning((r) => count(r, key, -1));
    }
  };
  return {
    busy: running.size > 0,
    is_busy: (key) => running.has(key),
    error,
    setError,
    busy_while,
    run: async (action, key) => {
      setError(null);
      try {
        await busy_while(action, key);
        return true;
      } catch (e) {
        setError(error_text(e));
        return false;
      }
    },
  };
}

// A sheet's error, at its foot or above a list. It answers a press in the
// footer or down the list, with the sheet scrolled wherever it was left, often
// far from the notice, so it is brought into the sheet's view when it appears.
export function SheetError({ text }: { text: string }) {
  const notice = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    notice.current?.scrollIntoView({ block: "nearest" });
  }, [text]);
  return (
    <MessageNotice text={text} ref={notice} />
  );
}

// A sheet's footer: Cancel, and the primary action with its spinner.
export function SheetFooter({
  label,
  busy,
  disabled = false,
  onCancel,
  onConfirm,
}: {
  label: string;
  busy: boolean;
  disabled?: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <>
      <Button onClick={onCancel}>Cancel</Button>
      <Button variant="primary" disabled={busy || disabled} onClick={onConfirm}>
        {busy && <Spinner />} {label}
      </Button>
    </>
  );
}

export interface PortField {
  text: string;
  setText: (text: string) => void;
  error: string | null;
  clear: () => void;
  id: string;
  // The port, or null after showing the error and focusing the field.
  check: () => number | null;
}

export function use_port_field(initial: string): PortField {
  const [text, setText] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const [id, focus] = use_focus_target();
  return {
    text,
    setText,
    error,
    id,
    clear: () => setError(null),
    check: () => {
      const port = read_port(text);
      setError(port === null ? PORT_ERROR : null);
      if (port === null) focus();
      return port;
    },
  };
}

// "Name" (two thirds of the row) and "Local port" side by side.
export function NamePortRow({
  name,
  onName,
  port,
  namePlaceholder,
  portPlaceholder,
  focusName = false,
}: {
  name: string;
  onName: (name: string) => void;
  port: PortField;
  namePlaceholder?: string;
  portPlaceholder?: string;
  focusName?: boolean;
}) {
  return (
    <div className="row-name-port">
      <Field label="Name">
        <TextInput autoFocus={focusName} placeholder={namePlaceholder} value={name} onChange={(e) => onName(e.target.value)} />
      </Field>
      <Field label="Local port" error={port.error} id={port.id}>
        <TextInput
          mono
          inputMode="numeric"
          placeholder={portPlaceholder}
          value={port.text}
          onChange={(e) => port.setText(e.target.value)}
        />
      </Field>
    </div>
  );
}
