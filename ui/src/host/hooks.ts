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

// A view's reads of one thing, each started by calling the returned function
// with the read's promise. Answers reach `show` in the order the reads
// started: an answer that comes after the answer of a later read is
// dropped, as is anything that comes once the view is gone. A failure goes
// to `failed` (by default it keeps what is shown) under the same rule. The
// function is the same for the view's whole life.
export function use_reads<T>(
  show: (value: T) => void,
  failed: (reason: unknown) => void = unreported,
): (read: Promise<T>) => Promise<void> {
  const latest = useRef({ show, failed });
  useLayoutEffect(() => {
    latest.current = { show, failed };
  });
  const order = useRef({ started: 0, shown: 0, live: true });
  useEffect(() => {
    const o = order.current;
    o.live = true;
    return () => {
      o.live = false;
    };
  }, []);
  return useCallback((read: Promise<T>) => {
    const o = order.current;
    const n = ++o.started;
    const fresh = () => o.live && n > o.shown;
    return read.then(
      (value) => {
        if (!fresh()) return;
        o.shown = n;
        latest.current.show(value);
      },
      (reason: unknown) => {
        if (fresh()) latest.current.failed(reason);
      },
    );
  }, []);
}
