import { useState } from "react";
import { UiCommands } from "../host/commands";
import { show_toast } from "../host/bus";
import { linked_text } from "../lib/settings";
import type { ProjectView } from "../lib/types";
import { Button, CodeText, Field, MessageNotice, Segmented, Spinner, TextInput } from "../widgets/basic";
import { Sheet } from "../widgets/Sheet";
import { on_enter, use_action } from "../pages/shared";

const NEW = "\u0000new";
const ALL = "\u0000all";

export function ScopePicker({
  projects,
  scope,
  onScope,
  onChanged,
}: {
  projects: ProjectView[];
  scope: string | null;
  onScope: (scope: string | null) => void;
  onChanged: () => void;
}) {
  const [open, setOpen] = useState(false);
  const [way, setWay] = useState<"name" | "folder">("name");
  const [name, setName] = useState("");
  const [path, setPath] = useState("");
  // Failures stay in the sheet.
  const action = use_action();
  const { error } = action;

  const close = () => {
    setOpen(false);
    setName("");
    setPath("");
    action.setError(null);
  };

  const create = () => {
    const n = name.trim();
    if (!n) return;
    void action.run(async () => {
      await UiCommands.createProject(n);
      onChanged();
      onScope(n);
      close();
      show_toast("Project created");
    });
  };

  const link = () => {
    const p = path.trim();
    if (!p) return;
    void action.run(async () => {
      const report = await UiCommands.linkDir(p);
      onChanged();
      close();
      show_toast(linked_text(report));
    });
  };

  if (projects.length === 0) return null;
  return (
    <div className="scope-picker">
      <label className="caption" htmlFor="scope-select">
        Project
      </label>
      <select
        id="scope-select"
        className="scope-select"
        value={scope ?? ALL}
        onChange={(e) => {
          const v = e.target.value;
          if (v === NEW) setOpen(true);
          else onScope(v === ALL ? null : v);
        }}
      >
        <option value={ALL}>Everything</option>
        {projects.map((p) => (
          <option key={p.name} value={p.name}>
            {p.name}
          </option>
        ))}
        <option value={NEW}>New project…</option>
      </select>
      <Sheet
        open={open}
        title="New project"
        onClose={close}
        footer={
          <>
            <Button onClick={close}>Cancel</Button>
            {way === "name" ? (
              <Button variant="primary" disabled={name.trim() === "" || action.busy} onClick={() => create()}>
                {action.busy && <Spinner />} Create
              </Button>
            ) : (
              <Button variant="primary" disabled={path.trim() === "" || action.busy} onClick={() => link()}>
                {action.busy && <Spinner />} Link
              </Button>
            )}
          </>
        }
      >
        <Segmented
          label="How to add a project"
          value={way}
          onChange={setWay}
          options={[
            { value: "name", label: "Name one" },
            { value: "folder", label: "From a folder" },
          ]}
        />
        {way === "name" ? (
          <>
            <p className="sheet-text">
              A project groups the local domains and public URLs of one thing you are building. Move an endpoint into
              it from its row, or make one while the project is on screen.
            </p>
            <TextInput
              autoFocus
              placeholder="Shop"
              aria-label="Project name"
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={on_enter(create, action.busy)}
            />
          </>
        ) : (
          <>
            <p className="sheet-text">
              A directory with a <CodeText>bramblecot.yml</CodeText> at its root describes its own endpoints.
              Bramblecot keeps the path and never a copy: the file stays in the repository, and is read again at every
              start.
            </p>
            <Field label="Folder" hint="The directory that holds the file, not the file itself.">
              <TextInput
                mono
                autoFocus
                placeholder="~/code/shop"
                value={path}
                onChange={(e) => setPath(e.target.value)}
                onKeyDown={on_enter(link, action.busy)}
              />
            </Field>
          </>
        )}
        {error && <MessageNotice text={error} />}
      </Sheet>
    </div>
  );
}
