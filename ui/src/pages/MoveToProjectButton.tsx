import { useState } from "react";
import { Button, MessageNotice, Spinner } from "../widgets/basic";
import { LayersIcon } from "../widgets/icons";
import { Sheet } from "../widgets/Sheet";
import { ProjectField } from "./ProjectField";
import { use_action } from "./shared";

export function MoveToProjectButton({
  name,
  project,
  source,
  onMove,
}: {
  name: string;
  project: string | null;
  source: string | null;
  onMove: (project: string | null) => Promise<unknown>;
}) {
  const [open, setOpen] = useState(false);
  const [choice, setChoice] = useState<string | null>(project);
  const moving = use_action();
  const { error, setError } = moving;

  const move = () =>
    moving.run(async () => {
      await onMove(choice);
      setOpen(false);
    });

  return (
    <>
      <Button
        variant="quiet"
        size="sm"
        icon
        title={`Move ${name} to a project`}
        onClick={() => {
          setChoice(project);
          setError(null);
          setOpen(true);
        }}
      >
        <LayersIcon />
      </Button>
      <Sheet
        open={open}
        title={`Move ${name}`}
        onClose={() => setOpen(false)}
        footer={
          <>
            <Button onClick={() => setOpen(false)}>Cancel</Button>
            <Button
              variant="primary"
              disabled={moving.busy || source !== null || (choice ?? null) === (project ?? null)}
              onClick={() => void move()}
            >
              {moving.busy && <Spinner />} Move
            </Button>
          </>
        }
      >
        <ProjectField
          value={choice}
          onChange={setChoice}
          disabled={source ? `Decided by ${source}, which is read again at every start.` : undefined}
        />
        {error && <MessageNotice text={error} />}
      </Sheet>
    </>
  );
}
