// What each way of making a tunnel (the new-public-URL sheet, "Share it",
// the tour) made and has not yet started. Such a tunnel exists: pressing the
// way's button again goes on with it — its fields brought up to what the
// way asks now, then started — instead of making another.
import { useEffect, useSyncExternalStore } from "react";
import { UiCommands, error_text } from "./commands";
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

// The step after which a made tunnel was left: its filing in the project,
// the change of its fields, or its start.
type Step = "file" | "change" | "start";

// A failure after the tunnel was made; its message says that the tunnel
// exists and what did not happen to it, then the core's own words.
export class TunnelNotStarted extends Error {
  constructor(
    readonly id: string,
    name: string,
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
    super(`${quoted(name)} was made but ${what}: ${why}`);
  }
}

// Whether a tunnel is of the kind asked for: a persistent URL stays one,
// and a quick tunnel is not turned into a named one or back.
export function fits(config: TunnelConfig, kind: WishKind): boolean {
  return kind.kind === "persistent" ? is_persistent(config) : !is_persistent(config) && config.kind === kind.kind;
}

// Whether a tunnel may be filed in the project asked for: one filed in
// another project since belongs to that one now.
export function belongs(config: TunnelConfig, project: string | null): boolean {
  return project === null || !config.project || config.project === project;
}

// The config with the fields the wish sets.
export function wished(config: TunnelConfig, wish: TunnelWish): TunnelConfig {
  const next = { ...config, name: wish.name, port: wish.port, autostart: wish.autostart };
  if (wish.kind.kind === "named") Object.assign(next, { token: wish.kind.token, hostname: wish.kind.hostname });
  return wish.project === null || wish.project === config.project ? next : with_project(next, wish.project);
}

export class MadeTunnel {
  private id: string | null = null;
  private readonly watchers = new Set<() => void>();

  snapshot = (): string | null => this.id;

  subscribe = (watch: () => void): (() => void) => {
    this.watchers.add(watch);
    return () => this.watchers.delete(watch);
  };

  private set(id: string | null): void {
    if (id === this.id) return;
    this.id = id;
    for (const w of [...this.watchers]) w();
  }

  // The user asks for a new tunnel; the one made stays as it is.
  forget(): void {
    this.set(null);
  }

  // A tunnel this way made earlier that is to be gone on with (one that
  // started and then ended in error, say).
  adopt(id: string): void {
    this.set(id);
  }

  // Makes the tunnel, or goes on with the one made, files it, starts it.
  // Once it is made, a failure is a TunnelNotStarted and the tunnel stays
  // this way's until a later call gets it started.
  async make(wish: TunnelWish): Promise<TunnelConfig> {
    // Read afresh: the tunnel may have been removed, started, or changed
    // elsewhere since.
    let made: TunnelConfig | null = null;
    if (this.id !== null) {
      const id = this.id;
      const view = (await UiCommands.listTunnels()).find((v) => v.config.id === id);
      if (view && !is_active(view) && fits(view.config, wish.kind) && belongs(view.config, wish.project)) made = view.config;
      else this.set(null);
    }
    let step: Step = "change";
    let next: TunnelConfig;
    if (made === null) {
      // Made as asked; only the filing is left.
      made =
        wish.kind.kind === "persistent"
          ? await UiCommands.createPersistentUrl(wish.name, wish.port, true, wish.autostart)
          : await UiCommands.addTunnel(wish.name, wish.port, wish.kind, wish.autostart);
      this.set(made.id);
      step = "file";
      next = wish.project === null ? made : with_project(made, wish.project);
    } else {
      if (wish.project !== null && made.project !== wish.project) step = "file";
      next = wished(made, wish);
    }
    if (JSON.stringify(next) !== JSON.stringify(made)) {
      try {
        await UiCommands.updateTunnel(next);
      } catch (e) {
        throw new TunnelNotStarted(made.id, made.name, step, wish, error_text(e));
      }
    }
    if (wish.start) {
      try {
        await UiCommands.startTunnel(next.id);
      } catch (e) {
        throw new TunnelNotStarted(next.id, next.name, "start", wish, error_text(e));
      }
    }
    this.set(null);
    return next;
  }
}

export const made = {
  sheet: new MadeTunnel(),
  share: new MadeTunnel(),
  tour: new MadeTunnel(),
};

// The id of the tunnel a way made and has not seen start, if any.
export function use_made_id(slot: MadeTunnel): string | null {
  return useSyncExternalStore(slot.subscribe, slot.snapshot);
}

// The view of the tunnel a way made and has not started, from the list a
// view shows; a tunnel seen starting or running is the way's no more.
export function use_made(slot: MadeTunnel, views: TunnelView[]): TunnelView | null {
  const id = use_made_id(slot);
  const view = id === null ? undefined : views.find((v) => v.config.id === id);
  const started = view !== undefined && is_active(view);
  useEffect(() => {
    if (started && slot.snapshot() === id) slot.forget();
  }, [slot, id, started]);
  return view && !started ? view : null;
}
