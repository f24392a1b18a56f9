// The lists that several views show (tunnels, domains, projects and the
// summaries of the captured exchanges), each held once for the whole page.
// A list re-reads itself on the core events that change it, through one
// subscription for the page's life; views read it, and ask for a re-read
// when they are created or after their own actions.
import { useEffect, useLayoutEffect, useRef, useSyncExternalStore } from "react";
import { UiCommands, error_text, subscribe_core_events } from "./commands";
import type { CapturedSummary, CoreEvent, DomainConfig, ProjectView, TunnelView } from "../lib/types";

export interface ListSnapshot<T> {
  items: T[];
  // The number of the read that gave these items (reads are numbered from 1
  // as they start; 0 before any answer).
  read: number;
}

type Failure = (text: string) => void;

export class ListStore<T> {
  private snap: ListSnapshot<T> = { items: [], read: 0 };
  private started = 0;
  private pending: Promise<T[] | null> | null = null;
  private readonly watchers = new Set<() => void>();
  private readonly failures = new Set<Failure>();
  private readonly delays: number[] = [];
  private timer = false;

  constructor(
    private readonly fetch: () => Promise<T[]>,
    // Delay of the re-read after a burst of events, unless a reader asks
    // for a shorter one.
    private readonly defaultDelay = 0,
  ) {}

  snapshot = (): ListSnapshot<T> => this.snap;

  subscribe = (watch: () => void): (() => void) => {
    this.watchers.add(watch);
    return () => this.watchers.delete(watch);
  };

  // The number the next read will carry.
  next_read(): number {
    return this.started + 1;
  }

  // A read of its own: its answer replaces the list unless a later read has
  // already answered. It resolves with the items, or null when it failed;
  // the failure's text goes to the views that report this list's failures.
  refresh(): Promise<T[] | null> {
    const n = ++this.started;
    const p = this.fetch().then(
      (items) => {
        if (n > this.snap.read) {
          this.snap = { items, read: n };
          for (const w of [...this.watchers]) w();
        }
        return items;
      },
      (reason: unknown) => {
        const text = error_text(reason);
        for (const f of [...this.failures]) f(text);
        return null;
      },
    );
    this.pending = p;
    void p.then(() => {
      if (this.pending === p) this.pending = null;
    });
    return p;
  }

  // The read under way when there is one (a view that is being created needs
  // no second one), else a new read.
  load(): Promise<T[] | null> {
    return this.pending ?? this.refresh();
  }

  // After an event: a re-read, at once or, while readers asked for a delay,
  // once per window of the shortest delay.
  changed(): void {
    const delay = this.delays.length > 0 ? Math.min(...this.delays) : this.defaultDelay;
    if (delay <= 0) {
      void this.refresh();
      return;
    }
    if (this.timer) return;
    this.timer = true;
    setTimeout(() => {
      this.timer = false;
      void this.refresh();
    }, delay);
  }

  on_failure(report: Failure): () => void {
    this.failures.add(report);
    return () => this.failures.delete(report);
  }

  with_delay(delay: number): () => void {
    this.delays.push(delay);
    return () => {
      const i = this.delays.indexOf(delay);
      if (i >= 0) this.delays.splice(i, 1);
    };
  }
}

export const lists = {
  tunnels: new ListStore<TunnelView>(UiCommands.listTunnels),
  domains: new ListStore<DomainConfig>(UiCommands.listDomains),
  projects: new ListStore<ProjectView>(UiCommands.listProjects),
  // The exchange count of the frame coalesces its re-reads over 300 ms.
  summaries: new ListStore<CapturedSummary>(UiCommands.listRequestSummaries, 300),
};

// Which lists each core event changes. A change of tunnels or domains also
// changes the projects' counts.
export function lists_changed_by(event: CoreEvent): ListStore<unknown>[] {
  switch (event.type) {
    case "tunnel_changed":
    case "domains_changed":
    case "projects_reloaded":
      return [lists.tunnels, lists.domains, lists.projects] as ListStore<unknown>[];
    case "request_captured":
      return [lists.summaries as ListStore<unknown>];
    default:
      return [];
  }
}

let listening = false;

function listen_once(): void {
  if (listening) return;
  listening = true;
  subscribe_core_events((e) => {
    for (const list of lists_changed_by(e)) list.changed();
  }).catch(() => {
    // Outside the shell, or the registration failed: no event will come,
    // and the lists stay as last read (the command layer ignores this).
    listening = false;
  });
}

export interface ListUse {
  // The view shows this list's read failures (its page error).
  onFailure?: Failure;
  // The view re-reads at most once per this many ms after a burst of events.
  delay?: number;
}

// A list as a view shows it: the current items, redrawn when they change.
export function use_list_snapshot<T>(list: ListStore<T>, use: ListUse = {}): ListSnapshot<T> {
  const onFailure = useRef(use.onFailure);
  useLayoutEffect(() => {
    onFailure.current = use.onFailure;
  });
  const reports = use.onFailure !== undefined;
  useEffect(() => {
    listen_once();
    if (!reports) return;
    return list.on_failure((text) => onFailure.current?.(text));
  }, [list, reports]);
  const { delay } = use;
  useEffect(() => (delay === undefined ? undefined : list.with_delay(delay)), [list, delay]);
  return useSyncExternalStore(list.subscribe, list.snapshot);
}

export function use_list<T>(list: ListStore<T>, use: ListUse = {}): T[] {
  return use_list_snapshot(list, use).items;
}
