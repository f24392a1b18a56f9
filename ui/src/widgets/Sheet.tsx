import { useEffect, useId, useInsertionEffect, useLayoutEffect, useRef, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { Button, Spinner } from "./basic";
import { CloseIcon } from "./icons";

export const FRAME_ID = "frame";

// Several sheets can hold the same element inert; it comes back only when the
// last of them lets go.
const inertHolds = new WeakMap<Element, number>();

function hold(el: Element): void {
  const n = inertHolds.get(el) ?? 0;
  inertHolds.set(el, n + 1);
  (el as HTMLElement).inert = true;
}

function release(el: Element): void {
  const n = (inertHolds.get(el) ?? 1) - 1;
  if (n <= 0) {
    inertHolds.delete(el);
    (el as HTMLElement).inert = false;
  } else {
    inertHolds.set(el, n);
  }
}

const FOCUSABLE =
  'input:not([type="hidden"]), textarea, select, button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])';

export function any_sheet_open(): boolean {
  return document.querySelector(".sheet-backdrop") !== null;
}

export function Sheet({
  open,
  title,
  onClose,
  children,
  footer,
  wide = false,
}: {
  open: boolean;
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
}) {
  const titleId = useId();
  const backdrop = useRef<HTMLDivElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const latestClose = useRef(onClose);
  useLayoutEffect(() => {
    latestClose.current = onClose;
  });

  // The opener is taken as the opening is committed, before the body is in
  // the document and a control in it can take the focus for itself.
  const opener = useRef<Element | null>(null);
  const wasOpen = useRef(false);
  useInsertionEffect(() => {
    if (open && !wasOpen.current) opener.current = document.activeElement;
    wasOpen.current = open;
  });

  const frame = typeof document !== "undefined" ? document.getElementById(FRAME_ID) : null;
  const shown = open && frame !== null;

  useEffect(() => {
    if (!shown || !frame || !backdrop.current || !box.current) return;
    const own = backdrop.current;
    const held = [...frame.children].filter((el) => el !== own && !el.hasAttribute("data-stays-live"));
    held.forEach(hold);
    const back = opener.current;

    if (!box.current.contains(document.activeElement)) {
      const first = box.current.querySelector<HTMLElement>(FOCUSABLE);
      (first ?? box.current).focus();
    }

    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      const all = frame.querySelectorAll(":scope > .sheet-backdrop");
      if (all.length > 0 && all[all.length - 1] !== own) return;
      latestClose.current();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      held.forEach(release);
      if (back instanceof HTMLElement && back.isConnected && !back.closest("[inert]")) {
        back.focus();
      }
    };
  }, [shown, frame]);

  if (!shown || !frame) return null;
  return createPortal(
    <div
      ref={backdrop}
      className="sheet-backdrop"
      onMouseDown={(e) => {
        if (e.target !== e.currentTarget) return;
        // Keeps the press from moving the focus, which goes back to the opener.
        e.preventDefault();
        latestClose.current();
      }}
    >
      <div
        ref={box}
        className={wide ? "sheet sheet-wide" : "sheet"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
      >
        <div className="sheet-head">
          <h2 className="sheet-title" id={titleId}>
            {title}
          </h2>
          <Button variant="quiet" size="sm" icon title="Close" onClick={() => latestClose.current()}>
            <CloseIcon />
          </Button>
        </div>
        <div className="sheet-body">{children}</div>
        {footer && <div className="sheet-foot">{footer}</div>}
      </div>
    </div>,
    frame,
  );
}

export function ConfirmDialog({
  open,
  title,
  body,
  confirmLabel,
  busy = false,
  onConfirm,
  onClose,
}: {
  open: boolean;
  title: ReactNode;
  body: string;
  confirmLabel: string;
  busy?: boolean;
  onConfirm: () => void;
  onClose: () => void;
}) {
  return (
    <Sheet
      open={open}
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="danger-solid" disabled={busy} onClick={onConfirm}>
            {busy && <Spinner />}
            {busy && " "}
            {confirmLabel}
          </Button>
        </>
      }
    >
      <p className="confirm-body">{body}</p>
    </Sheet>
  );
}
