// What each way of making a tunnel (the new-public-URL sheet, "Share it",
// the tour) made and has not yet started: the tunnel as the core held it
// right after the way's own last step. A further press goes on with it —
// its fields brought up to what the way asks now, then started — instead of
// making another, but only while the core still holds it exactly so: not
// started since (its `started_at`, which every launch of a client sets anew,
// is the same) and changed by nothing else (its config is the same). That
// is decided at the press, from the core's record as it is then; otherwise
// the press makes a new tunnel and leaves that one as it is.
import { useSyncExternalStore } from "react";
import { UiCommands, error_text } from "./commands";
import { lists } from "./lists";
import { quoted } from "../lib/core_text";
import { is_active, is_persistent, with_project } from "../lib/tunnels";
import type { TunnelConfig, TunnelKind, TunnelView } from "../lib/types";

export type WishKind = TunnelKind | { kind: "persistent" };

// A tunnel as a way of making one asks for it.
export interface TunnelWish {
  name: string;
  port: number;
  kind: WishKind;
  autostart: boolean;
  // The project to file it in; none leaves its project as it is.
  project: string | null;
  start: boolean;
}

// A tunnel as a way left it.
export interface Made {
  // Its config as the core holds it, not as the page sent it.
  config: TunnelConfig;
  // Its status's `started_at` as read then. Undefined when that read
  // failed: then no record of the core matches it.
  started_at: string | null | undefined;
  // The project the way was asked to file it in; none when none was asked.
  project: string | null;
}

// The step after which a made tunnel was left: its filing in the project,
// the change of its fields, or its start.
type Step = "file" | "change" | "start";

// A failure after the tunnel was made; its message says that the tunnel
// exists and what did not happen to it, then the core's own words.
export class TunnelNotStarted extends Error {
  constructor(
    readonly id: string,
    readonly tunnel: string,
    step: Step,
    wish: TunnelWish,
    why: string,
  ) {
    const what =
      step === "file"
        ? `not filed in ${quoted(wish.project ?? "")}${wish.start ? " and did not start" : ""}`
        : step === "change" && !wish.start
          ? "not changed"
          : "did not start";
    super(`${quoted(tunnel)} was made but ${what}: ${why}`);
  }
}

// Whether a tunnel is of the kind asked for: a persistent URL stays one,
// and a quick tunnel is not turned into a named one or back.
export function fits(config: TunnelConfig, kind: WishKind): boolean {
  return kind.kind === "persistent" ? is_persistent(config) : !is_persistent(config) && config.kind === kind.kind;
}

// Whether a made tunnel is for the project asked for, exactly: one made for
// another project, or for none, is not filed in this one by a later press,
// and one made for a project is not gone on with by a press that asks for
// none (the Everything scope), which would leave it filed where that press
// never asked.
export function belongs(made: Made, project: string | null): boolean {
  return made.project === project;
}

// The config with the fields the wish sets.
export function wished(config: TunnelConfig, wish: TunnelWish): TunnelConfig {
  const next = { ...config, name: wish.name, port: wish.port, autostart: wish.autostart };
  if (wish.kind.kind === "named") Object.assign(next, { token: wish.kind.token, hostname: wish.kind.hostname });
  return wish.project === null || wish.project === config.project ? next : with_project(next, wish.project);
}

// A value with its members in one order and without the empty ones, so
// that two texts of one config compare equal whatever their member order,
// and a member left out equals one that is null.
function canonical(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(canonical);
  if (value === null || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(value).sort()) {
    const member = (value as Record<string, unknown>)[key];
    if (member !== null && member !== undefined) out[key] = canonical(member);
  }
  return out;
}

export function same_config(a: TunnelConfig, b: TunnelConfig): boolean {
  return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
}

// The tunnel's view when the core still holds it as the way left it: there,
// not under way, not started since, not changed since. Else null.
export function held(made: Made, views: TunnelView[]): TunnelView | null {
  const view = views.find((v) => v.config.id === made.config.id);
  if (view === undefined || is_active(view)) return null;
  return view.status.started_at === made.started_at && same_config(view.config, made.config) ? view : null;
}

// What became elsewhere of a tunnel a way made or started, by its view now
// and the way's last record of it (if any), once the way's claim on it has
// ended: removed, changed (its config is no longer the one the way left),
// or stopped. Null when none of these tells it: started elsewhere since,
// say, and ended in error by itself.
export function elsewhere(known: Made | null, view: TunnelView | undefined): "removed" | "changed" | "stopped" | null {
  if (view === undefined) return "removed";
  if (known !== null && !same_config(view.config, known.config)) return "changed";
  return view.status.state === "stopped" ? "stopped" : null;
}

const as_made = (view: TunnelView, project: string | null): Made => ({
  config: view.config,
  started_at: view.status.started_at,
  project,
});

export interface MadeState {
  made: Made | null;
  // The last failure a press of this way ended with, and its tunnel.
  failed: { id: string; message: string } | null;
}

export class MadeTunnel {
  private state: MadeState = { made: null, failed: null };
  private readonly watchers = new Set<() => void>();
  // The press under way, if any.
  private pressing: Promise<Made> | null = null;

  snapshot = (): MadeState => this.state;

  subscribe = (watch: () => void): (() => void) => {
    this.watchers.add(watch);
    return () => this.watchers.delete(watch);
  };

  private set(change: Partial<MadeState>): void {
    this.state = { ...this.state, ...change };
    for (const w of [...this.watchers]) w();
  }

  // The user asks for a new tunnel; the one made stays as it is.
  forget(): void {
    if (this.state.made !== null) this.set({ made: null });
  }

  // A tunnel this way started that ended in error by itself, to be gone on
  // with as it is now (the caller has checked that it is the one it started).
  adopt(view: TunnelView, project: string | null = null): void {
    this.set({ made: as_made(view, project) });
  }

  // The record after a failed step, read again: what the next press
  // compares with. Without an answer, what the way knew before the step.
  private async read_again(known: Made): Promise<void> {
    const views = await lists.tunnels.refresh();
    if (views === null) {
      this.set({ made: known });
      return;
    }
    const view = views.find((v) => v.config.id === known.config.id);
    this.set({ made: view && !is_active(view) ? as_made(view, known.project) : null });
  }

  private async failure(config: TunnelConfig, step: Step, wish: TunnelWish, e: unknown, known: Made) {
    await this.read_again(known);
    const error = new TunnelNotStarted(config.id, config.name, step, wish, error_text(e));
    this.set({ failed: { id: config.id, message: error.message } });
    return error;
  }

  // Makes the tunnel, or goes on with the one made, files it, starts it, and
  // answers the tunnel as the core then holds it. Once it is made, a failure
  // is a TunnelNotStarted and the tunnel stays this way's while the core
  // holds it as that failure left it.
  //
  // A press while one of this way is under way makes nothing more: it
  // answers as that one does, whatever it asks. Until the first has made its
  // tunnel there is nothing to go on with, so a second press of its own
  // would make another (Enter again, a key's repeat, a page left and opened
  // again while the press runs).
  make(wish: TunnelWish): Promise<Made> {
    this.pressing ??= this.press(wish).finally(() => {
      this.pressing = null;
    });
    return this.pressing;
  }

  private async press(wish: TunnelWish): Promise<Made> {
    let made: TunnelConfig | null = null;
    let started_at: string | null | undefined = null;
    const project = wish.project;
    const kept = this.state.made;
    if (kept !== null) {
      const view = held(kept, await UiCommands.listTunnels());
      if (view && fits(view.config, wish.kind) && belongs(kept, wish.project)) {
        made = view.config;
        started_at = view.status.started_at;
      } else {
        this.forget();
      }
    }
    let step: Step = "change";
    let next: TunnelConfig;
    if (made === null) {
      // Made as asked; only the filing is left.
      made =
        wish.kind.kind === "persistent"
          ? await UiCommands.createPersistentUrl(wish.name, wish.port, true, wish.autostart)
          : await UiCommands.addTunnel(wish.name, wish.port, wish.kind, wish.autostart);
      this.set({ made: { config: made, started_at: null, project } });
      step = "file";
      next = wish.project === null ? made : with_project(made, wish.project);
    } else {
      if (wish.project !== null && made.project !== wish.project) step = "file";
      next = wished(made, wish);
    }
    if (!same_config(next, made)) {
      try {
        await UiCommands.updateTunnel(next);
      } catch (e) {
        throw await this.failure(made, step, wish, e, { config: made, started_at, project });
      }
    }
    if (wish.start) {
      try {
        await UiCommands.startTunnel(next.id);
      } catch (e) {
        throw await this.failure(next, "start", wish, e, { config: next, started_at, project });
      }
    }
    this.forget();
    const views = await lists.tunnels.refresh();
    const view = views?.find((v) => v.config.id === next.id);
    return view ? as_made(view, project) : { config: next, started_at: undefined, project };
  }
}

export const made = {
  sheet: new MadeTunnel(),
  share: new MadeTunnel(),
  tour: new MadeTunnel(),
};

export function use_made_state(slot: MadeTunnel): MadeState {
  return useSyncExternalStore(slot.subscribe, slot.snapshot);
}

// The tunnel a way made and has not started, with its view in the list a
// view shows, while that list shows it as the way left it; once it is
// removed, started or changed elsewhere it is the way's no more.
export function use_made(slot: MadeTunnel, views: TunnelView[]): { made: Made; view: TunnelView } | null {
  const { made } = use_made_state(slot);
  const view = made === null ? null : held(made, views);
  return made !== null && view !== null ? { made, view } : null;
}

// A view's error as it shows it: the failure of a press about the tunnel
// the way made goes once that tunnel is the way's no more (removed,
// started or changed elsewhere, or left for a new one).
export function use_made_error(slot: MadeTunnel, views: TunnelView[], error: string | null): string | null {
  const { made, failed } = use_made_state(slot);
  if (error === null || failed === null || error !== failed.message) return error;
  return made !== null && made.config.id === failed.id && held(made, views) !== null ? error : null;
}
