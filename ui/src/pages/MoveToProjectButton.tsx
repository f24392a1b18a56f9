import { useState } from "react";
import { error_text } from "../host/commands";
import { Button, Notice, Spinner } from "../widgets/basic";
import { LayersIcon } from "../widgets/icons";
import { Sheet } from "../widgets/Sheet";
import { ProjectField } from "./ProjectField";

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
  const [moving, setMoving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const move = async () => {
    setMoving(true);
    try {
      await onMove(choice);
      setOpen(false);
    } catch (e) {
      setError(error_text(e));
    } finally {
      setMoving(false);
    }
  };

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
              disabled={moving || source !== null || (choice ?? null) === (project ?? null)}
              onClick={() => void move()}
            >
              {moving && <Spinner />} Move
            </Button>
          </>
        }
      >
        <ProjectField
          value={choice}
          onChange={setChoice}
          disabled={source ? `Decided by ${source}, which is read again at every start.` : undefined}
        />
        {error && <Notice tone="bad">{error}</Notice>}
      </Sheet>
    </>
  );
}
