// Pieces the Public URLs and Local domains pages share.
import { useEffect, useId, useState, type KeyboardEvent, type ReactNode } from "react";
import { show_toast } from "../host/bus";
import { error_text } from "../host/commands";
import { copy_to_clipboard } from "../host/shell";
import { group_by_project, short_source, type Grouped } from "../lib/endpoints";
import { PORT_ERROR, read_port } from "../lib/tunnels";
import { Button, CodeText, Eyebrow, Field, Notice, Spinner, TextInput } from "../widgets/basic";

// Keeps a background read's answer; a failure keeps what was shown.
export const keep =
  <T,>(set: (v: T) => void) =>
  (p: Promise<T>) =>
    p.then(set, () => {});

// A key handler that runs `action` on Enter.
export const on_enter =
  (action: () => void) =>
  (e: KeyboardEvent<HTMLElement>): void => {
    if (e.key === "Enter") action();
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
  useEffect(() => {
    if (openId === null) return;
    const item = items.find((x) => idOf(x) === openId);
    if (item !== undefined) {
      open(item);
      onOpened();
    }
    // The callbacks are fresh every render; the request and the list decide.
  }, [openId, items]);
}

// Copies the text and confirms with the toast once the copy has landed.
export function copy_with_toast(text: string, toast: string): void {
  copy_to_clipboard(text).then(
    () => show_toast(toast),
    () => {},
  );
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

// One action of a form or sheet: busy while it runs, and its failure's text
// (cleared when it starts again).
export interface Action {
  busy: boolean;
  error: string | null;
  setError: (text: string | null) => void;
  run: (action: () => Promise<unknown>) => Promise<void>;
  reset: () => void;
}

export function use_action(): Action {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  return {
    busy,
    error,
    setError,
    run: async (action) => {
      setBusy(true);
      setError(null);
      try {
        await action();
      } catch (e) {
        setError(error_text(e));
      } finally {
        setBusy(false);
      }
    },
    reset: () => {
      setBusy(false);
      setError(null);
    },
  };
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
      <Field label="Local port" error={port.error}>
        <TextInput
          id={port.id}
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
