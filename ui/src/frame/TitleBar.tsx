import { useCallback, useEffect, useState, type MouseEvent } from "react";
import { use_reads } from "../host/hooks";
import {
  close_window,
  internal_toggle_maximize,
  is_maximized,
  minimize_window,
  start_dragging,
  toggle_maximize,
} from "../host/window";

export function TitleBar() {
  const [maximized, setMaximized] = useState(false);

  const showMaximized = use_reads((answer: boolean | null) => {
    if (answer === null) return;
    setMaximized(answer);
    document.documentElement.setAttribute("data-maximized", answer ? "true" : "false");
  });
  const mirror = useCallback(() => showMaximized(is_maximized()), [showMaximized]);

  useEffect(() => {
    void mirror();
    const onResize = () => void mirror();
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [mirror]);

  const onMouseDown = (e: MouseEvent<HTMLElement>) => {
    const target = e.target as HTMLElement;
    if (e.button !== 0 || e.detail > 1 || target.closest("button") || !target.closest("[data-drag-region]")) return;
    void start_dragging();
  };

  const onDoubleClick = (e: MouseEvent<HTMLElement>) => {
    if ((e.target as HTMLElement).closest("button")) return;
    void internal_toggle_maximize().then(mirror);
  };

  return (
    <header className="titlebar" data-drag-region="" onMouseDown={onMouseDown} onDoubleClick={onDoubleClick}>
      <div className="titlebar-mark" data-drag-region="">
        <span className="spectrum-dot" aria-hidden="true" />
        <span className="titlebar-name" data-drag-region="">
          Bramblecot
        </span>
      </div>
      <div className="titlebar-center" data-drag-region="" />
      <div className="titlebar-buttons">
        <button type="button" className="wc" aria-label="Minimize" title="Minimize" onClick={() => void minimize_window()}>
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
            <path d="M1 5.5h8" stroke="currentColor" strokeWidth="1" />
          </svg>
        </button>
        <button
          type="button"
          className="wc"
          aria-label={maximized ? "Restore" : "Maximize"}
          title={maximized ? "Restore" : "Maximize"}
          onClick={() => void toggle_maximize().then(mirror)}
        >
          {maximized ? (
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" fill="none" stroke="currentColor">
              <rect x="1" y="3" width="6" height="6" />
              <path d="M3 3V1h6v6H7" />
            </svg>
          ) : (
            <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" fill="none" stroke="currentColor">
              <rect x="1.5" y="1.5" width="7" height="7" />
            </svg>
          )}
        </button>
        <button
          type="button"
          className="wc wc-close"
          aria-label="Close to tray"
          title="Close to tray. Tunnels and domains keep running."
          onClick={() => void close_window()}
        >
          <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true" stroke="currentColor">
            <path d="M1.5 1.5l7 7M8.5 1.5l-7 7" />
          </svg>
        </button>
      </div>
    </header>
  );
}
