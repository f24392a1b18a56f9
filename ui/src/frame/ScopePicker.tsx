import { useState } from "react";
import { UiCommands, error_text } from "../host/commands";
import { show_toast } from "../host/bus";
import { linked_text } from "../lib/settings";
import type { ProjectView } from "../lib/types";
import { Button, CodeText, Field, Notice, Segmented, TextInput } from "../widgets/basic";
import { Sheet } from "../widgets/Sheet";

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
  const [error, setError] = useState<string | null>(null);

  const close = () => {
    setOpen(false);
    setName("");
    setPath("");
    setError(null);
  };

  const create = async () => {
    const n = name.trim();
    if (!n) return;
    try {
      await UiCommands.createProject(n);
      onChanged();
      onScope(n);
      close();
      show_toast("Project created");
    } catch (e) {
      setError(error_text(e));
    }
  };

  const link = async () => {
    const p = path.trim();
    if (!p) return;
    try {
      const report = await UiCommands.linkDir(p);
      onChanged();
      close();
      show_toast(linked_text(report));
    } catch (e) {
      setError(error_text(e));
    }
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
              <Button variant="primary" disabled={name.trim() === ""} onClick={() => void create()}>
                Create
              </Button>
            ) : (
              <Button variant="primary" disabled={path.trim() === ""} onClick={() => void link()}>
                Link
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
              onKeyDown={(e) => {
                if (e.key === "Enter") void create();
              }}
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
                onKeyDown={(e) => {
                  if (e.key === "Enter") void link();
                }}
              />
            </Field>
          </>
        )}
        {error && <Notice tone="bad">{error}</Notice>}
      </Sheet>
    </div>
  );
}
