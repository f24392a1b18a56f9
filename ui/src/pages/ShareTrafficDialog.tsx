import { useEffect, useState } from "react";
import { UiCommands } from "../host/commands";
import { use_reads } from "../host/hooks";
import { open_link } from "../host/shell";
import { offline_body, snapshot_request, type ShareChoice } from "../lib/inspector";
import type { SnapshotRef } from "../lib/types";
import {
  Button,
  Chip,
  CodeText,
  Eyebrow,
  Field,
  Segmented,
  Spinner,
  TextInput,
  Toggle,
  UrlLink,
  VisuallyHidden,
} from "../widgets/basic";
import { CopyIcon, ExternalIcon, TrashIcon } from "../widgets/icons";
import { ConfirmDialog, Sheet } from "../widgets/Sheet";
import { copy_with_toast, SheetError, use_action } from "./shared";

const name_of = (s: SnapshotRef) => s.title || s.url;

// Title, choice and "Hide secrets" outlive a closing; the link just made and
// the error do not.
export function ShareTrafficDialog({
  open,
  onClose,
  selected,
  visible,
}: {
  open: boolean;
  onClose: () => void;
  selected: number | null;
  visible: number[];
}) {
  const [choice, setChoice] = useState<ShareChoice>("last");
  const [title, setTitle] = useState("");
  const [hide, setHide] = useState(true);
  const action = use_action();
  const { error, setError } = action;
  // Taking a link offline reports into the same notice.
  const offline = use_action([error, setError]);
  const [link, setLink] = useState<SnapshotRef | null>(null);
  const [shared, setShared] = useState<SnapshotRef[]>([]);
  const [deleting, setDeleting] = useState<SnapshotRef | null>(null);

  // Each opening, and each new selection while open, starts afresh; a failed
  // read of the shared links shows none.
  const showing = open ? String(selected) : null;
  const [shown, setShown] = useState<string | null>(null);
  if (showing !== shown) {
    setShown(showing);
    if (showing !== null) {
      setLink(null);
      setError(null);
      setChoice(selected === null ? "last" : "selected");
    }
  }
  const showShared = use_reads(setShared, () => setShared([]));
  useEffect(() => {
    if (open) void showShared(UiCommands.listSnapshots());
  }, [open, selected, showShared]);

  const create = () =>
    action.run(async () => {
      const made = await UiCommands.createSnapshot(snapshot_request(choice, selected, visible, title, hide));
      setLink(made);
      setShared((list) => [made, ...list.filter((s) => s.id !== made.id)]);
      copy_with_toast(made.url, "Link copied", setError);
    });

  const takeOffline = async (s: SnapshotRef) => {
    setDeleting(null);
    await offline.run(async () => {
      await UiCommands.deleteSnapshot(s.id);
      setShared((list) => list.filter((x) => x.id !== s.id));
      setLink((l) => (l?.id === s.id ? null : l));
    }, s.id);
  };

  return (
    <>
      <Sheet
        open={open}
        title="Share captured traffic"
        onClose={onClose}
        footer={
          <>
            <Button onClick={onClose}>Close</Button>
            <Button variant="primary" disabled={action.busy} onClick={() => void create()}>
              {action.busy && <Spinner />}
              Create link
            </Button>
          </>
        }
      >
        <p className="sheet-text">
          The exchanges are copied to your Bramblecot account and served as a page. Anyone with the link can read it, so
          keep secrets hidden unless you mean to share them.
        </p>
        <Segmented
          label="What to share"
          value={choice}
          onChange={setChoice}
          options={[
            { value: "selected", label: "Selected", disabled: selected === null },
            { value: "last", label: "Last 10" },
            { value: "visible", label: `Filtered (${visible.length})` },
          ]}
        />
        <Field label="Title" hint="Shown at the top of the page.">
          <TextInput placeholder="Stripe webhook" value={title} onChange={(e) => setTitle(e.target.value)} />
        </Field>
        <Toggle
          checked={hide}
          onChange={setHide}
          label="Hide secrets"
          hint="Replaces Authorization, Cookie, tokens and similar header values with dots."
        />
        {error && <SheetError text={error} />}
        {link && (
          <div className="address-line">
            <UrlLink url={link.url} />
            <Button size="sm" onClick={() => copy_with_toast(link.url, "Link copied", setError)}>
              <CopyIcon /> Copy
            </Button>
            <Button
              size="sm"
              icon
              title="Open in browser"
              onClick={() => open_link(link.url)}
            >
              <ExternalIcon />
            </Button>
          </div>
        )}
        {shared.length > 0 && (
          <div className="stack">
            <Eyebrow>Shared</Eyebrow>
            {shared.map((s) => (
              <div className="snapshot-row" key={s.id}>
                <CodeText className="snapshot-name">{name_of(s)}</CodeText>
                <Chip tone="dim">
                  {s.requests}
                  <VisuallyHidden>{s.requests === 1 ? " request" : " requests"}</VisuallyHidden>
                </Chip>
                <Button
                  size="sm"
                  icon
                  variant="quiet"
                  title={`Copy the link to ${name_of(s)}`}
                  onClick={() => copy_with_toast(s.url, "Link copied", setError)}
                >
                  <CopyIcon />
                </Button>
                <Button size="sm" icon variant="danger" title={`Take ${name_of(s)} offline`} onClick={() => setDeleting(s)}>
                  <TrashIcon />
                </Button>
              </div>
            ))}
          </div>
        )}
      </Sheet>
      <ConfirmDialog
        open={open && deleting !== null}
        title="Take this link offline?"
        body={deleting ? offline_body(deleting) : ""}
        confirmLabel="Take it offline"
        onClose={() => setDeleting(null)}
        onConfirm={() => void takeOffline(deleting!)}
      />
    </>
  );
}
