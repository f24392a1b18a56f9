// Pieces the Public URLs and Local domains pages share.
import { useId, type ReactNode } from "react";
import { show_toast } from "../host/bus";
import { copy_to_clipboard } from "../host/shell";
import { group_by_project, short_source, type Grouped } from "../lib/endpoints";
import { CodeText, Eyebrow, Notice } from "../widgets/basic";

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
