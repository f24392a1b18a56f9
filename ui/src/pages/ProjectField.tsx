import { useEffect, useState } from "react";
import { UiCommands, error_text } from "../host/commands";
import { lists, use_list } from "../host/lists";
import { Button, Field, Notice, TextInput } from "../widgets/basic";

const NONE = "\u0000none";
const NEW = "\u0000new";

export function ProjectField({
  value,
  onChange,
  disabled,
}: {
  value: string | null;
  onChange: (project: string | null) => void;
  disabled?: string;
}) {
  // Read once when shown; a failed read keeps the list as it was.
  const projects = use_list(lists.projects);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState("");
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    void lists.projects.load();
  }, []);

  if (disabled !== undefined) {
    return (
      <Field label="Project" hint={disabled}>
        <TextInput mono disabled value={value ?? "none"} readOnly />
      </Field>
    );
  }

  const create = async () => {
    const n = name.trim();
    if (!n) return;
    try {
      await UiCommands.createProject(n);
      await lists.projects.refresh();
      onChange(n);
      setCreating(false);
      setName("");
      setError(null);
    } catch (e) {
      setError(error_text(e));
    }
  };

  // A project named by the endpoint but not (yet) listed still shows.
  const names = projects.map((p) => p.name);
  if (value && !names.includes(value)) names.push(value);

  return (
    <div className="project-field">
      <Field label="Project" hint="Groups this endpoint with the rest of its project.">
        <select
          className="input select"
          value={creating ? NEW : (value ?? NONE)}
          onChange={(e) => {
            const v = e.target.value;
            if (v === NEW) {
              setCreating(true);
              return;
            }
            setCreating(false);
            onChange(v === NONE ? null : v);
          }}
        >
          <option value={NONE}>No project</option>
          {names.map((n) => (
            <option key={n} value={n}>
              {n}
            </option>
          ))}
          <option value={NEW}>New project…</option>
        </select>
      </Field>
      {creating && (
        <div className="row">
          <TextInput
            autoFocus
            placeholder="Shop"
            aria-label="New project name"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") void create();
            }}
          />
          <Button variant="primary" onClick={() => void create()}>
            Create
          </Button>
          <Button
            onClick={() => {
              setCreating(false);
              setError(null);
            }}
          >
            Cancel
          </Button>
        </div>
      )}
      {error && <Notice tone="bad">{error}</Notice>}
    </div>
  );
}
