import { useEffect, useState } from "react";
import { UiCommands } from "../host/commands";
import { lists, use_list } from "../host/lists";
import { Button, Field, MessageNotice, Select, Spinner, TextInput } from "../widgets/basic";
import { on_enter, use_action } from "./shared";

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
  const creator = use_action();
  const { error, setError } = creator;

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

  const create = () => {
    const n = name.trim();
    if (!n) return;
    void creator.run(async () => {
      await UiCommands.createProject(n);
      await lists.projects.refresh();
      onChange(n);
      setCreating(false);
      setName("");
    });
  };

  // A project named by the endpoint but not (yet) listed still shows.
  const names = projects.map((p) => p.name);
  if (value && !names.includes(value)) names.push(value);

  return (
    <div className="project-field">
      <Field label="Project" hint="Groups this endpoint with the rest of its project.">
        <Select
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
        </Select>
      </Field>
      {creating && (
        <div className="row">
          <TextInput
            autoFocus
            placeholder="Shop"
            aria-label="New project name"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={on_enter(create, creator.busy)}
          />
          <Button variant="primary" disabled={creator.busy} onClick={() => create()}>
            {creator.busy && <Spinner />} Create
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
      {error && <MessageNotice text={error} />}
    </div>
  );
}
