import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { subscribe_core_events, unreported } from "./commands";
import type { CoreEvent } from "../lib/types";

// Hands every core event to the callback of the latest render; subscribes
// once for the component's life.
export function use_core_event(callback: (event: CoreEvent) => void): void {
  const latest = useRef(callback);
  useLayoutEffect(() => {
    latest.current = callback;
  });
  useEffect(() => {
    let gone = false;
    let off: (() => void) | null = null;
    subscribe_core_events((e) => latest.current(e)).then(
      (unsubscribe) => {
        // Gone before the registration finished: take the listener back now.
        if (gone) unsubscribe();
        else off = unsubscribe;
      },
      // A registration that failed is ignored: no event comes.
      unreported,
    );
    return () => {
      gone = true;
      off?.();
    };
  }, []);
}

// Returns a trigger: the first call starts one timer of `delay`; calls while
// it is pending are absorbed; when it fires, the latest `fn` runs once.
export function use_coalesce_timer(fn: () => void, delay = 150): () => void {
  const latest = useRef(fn);
  useLayoutEffect(() => {
    latest.current = fn;
  });
  const pending = useRef(false);
  return useCallback(() => {
    if (pending.current) return;
    pending.current = true;
    setTimeout(() => {
      pending.current = false;
      latest.current();
    }, delay);
  }, [delay]);
}
