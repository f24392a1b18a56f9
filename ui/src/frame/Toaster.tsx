import { useEffect, useState } from "react";
import { subscribe_toasts } from "../host/bus";
import { CoreText } from "../widgets/basic";

export const TOAST_MS = 4200;

export function Toaster() {
  const [message, setMessage] = useState<string | null>(null);
  useEffect(() => subscribe_toasts((text) => setMessage(text)), []);
  // A new text starts its own timer; the same text again changes nothing.
  useEffect(() => {
    if (message === null) return;
    const t = setTimeout(() => setMessage(null), TOAST_MS);
    return () => clearTimeout(t);
  }, [message]);
  return (
    <>
      <div className="sr-only" role="status" data-stays-live="">
        <CoreText text={message ?? ""} />
      </div>
      {message !== null && (
        <div className="toast">
          <span className="toast-text">
            <CoreText text={message} />
          </span>
          <button type="button" className="toast-dismiss" aria-label="Dismiss" onClick={() => setMessage(null)}>
            ×
          </button>
        </div>
      )}
    </>
  );
}
