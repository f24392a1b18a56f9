// A bench page for the widgets that the pages do not show on their own
// (sheets stacked on sheets), built only for the browser tests.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import "../../src/styles/app.css";
import { Button, Field, KeyValueRow, KeyValueTable, Notice, TextInput } from "../../src/widgets/basic";
import { ConfirmDialog, FRAME_ID, Sheet } from "../../src/widgets/Sheet";
import { CopyIcon } from "../../src/widgets/icons";
import { Toaster } from "../../src/frame/Toaster";
import { show_toast } from "../../src/host/bus";

function Bench() {
  const [a, setA] = useState(false);
  const [b, setB] = useState(false);
  const [c, setC] = useState(false);
  const [confirm, setConfirm] = useState(false);
  const [error, setError] = useState<string | null>("Required");
  const [closes, setCloses] = useState(0);
  return (
    <div className="frame" id={FRAME_ID}>
      <header className="titlebar">
        <button type="button" id="titlebar-button">
          Title bar button
        </button>
      </header>
      <div className="app-area">
        <main className="panel main">
          <div className="page-scroll">
            <div className="page-column">
              <Button id="open-a" onClick={() => setA(true)}>
                Open A
              </Button>
              <Button id="open-c" onClick={() => setC(true)}>
                Open C
              </Button>
              <Button id="open-confirm" onClick={() => setConfirm(true)}>
                Open confirm
              </Button>
              <Button id="toast" onClick={() => show_toast("Hello")}>
                Toast
              </Button>
              <Button icon title="Copy the thing" id="icon-button">
                <CopyIcon />
              </Button>
              <Field label="Name" hint="What to call it" error={error} id="name-input">
                <div>
                  <TextInput />
                </div>
              </Field>
              <Button id="clear-error" onClick={() => setError(null)}>
                Clear error
              </Button>
              <Notice tone="bad">Bad news</Notice>
              <Notice tone="warn">Careful</Notice>
              <KeyValueTable>
                <KeyValueRow k="present" value="yes" />
                <KeyValueRow k="missing" />
              </KeyValueTable>
              <output id="closes">{closes}</output>
            </div>
          </div>
        </main>
      </div>
      <Toaster />
      <Sheet
        open={a}
        title="Sheet A"
        onClose={() => {
          setA(false);
          setCloses((n) => n + 1);
        }}
        footer={<Button onClick={() => setB(true)}>Open B</Button>}
      >
        <p>First sheet</p>
      </Sheet>
      <Sheet open={b} title="Sheet B" onClose={() => setB(false)}>
        <TextInput autoFocus id="b-input" aria-label="B input" />
      </Sheet>
      <Sheet open={c} title="Sheet C" onClose={() => setC(false)}>
        <p>Nothing to focus here</p>
      </Sheet>
      <ConfirmDialog
        open={confirm}
        title="Delete it?"
        body="It goes for good."
        confirmLabel="Delete"
        busy
        onConfirm={() => {}}
        onClose={() => setConfirm(false)}
      />
    </div>
  );
}

createRoot(document.getElementById("root")!).render(<Bench />);
