// @vitest-environment jsdom
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { forget_bridge, split_event_blocks, NOT_IN_SHELL, type PageBridge } from "./bridge";
import { UiCommands, error_text, in_desktop_shell, invoke_command, subscribe_core_events } from "./commands";
import { use_coalesce_timer, use_core_event, use_reads } from "./hooks";
import { copy_to_clipboard } from "./shell";
import type { AccountState, CoreEvent } from "../lib/types";
import { AccountCard } from "../pages/SettingsPage";
import { on_enter, use_action } from "../pages/shared";

function install(bridge: Partial<PageBridge>) {
  window.__bramblecot__ = bridge as PageBridge;
  forget_bridge();
}

afterEach(() => {
  delete window.__bramblecot__;
  forget_bridge();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("outside the desktop shell", () => {
  test("every command rejects and events resolve to a no-op", async () => {
    expect(in_desktop_shell()).toBe(false);
    await expect(UiCommands.listTunnels()).rejects.toBe(NOT_IN_SHELL);
    const off = await subscribe_core_events(() => {});
    expect(off()).toBeUndefined();
  });
});

describe("inside the shell", () => {
  test("a command goes out with exactly its argument members", async () => {
    const invoke = vi.fn().mockResolvedValue(null);
    install({ invoke });
    expect(in_desktop_shell()).toBe(true);
    await UiCommands.createPersistentUrl("web", 3000, true, false);
    await UiCommands.accountLogin("key");
    await UiCommands.accountSetApiBase(null);
    await UiCommands.createSnapshot({ ids: [1], limit: null, title: null, redact: true });
    await UiCommands.listDomains();
    expect(invoke.mock.calls).toEqual([
      ["create_persistent_url", { name: "web", port: 3000, viaProxy: true, autostart: false }],
      ["account_login", { accountKey: "key" }],
      ["account_set_api_base", { base: null }],
      ["create_snapshot", { new: { ids: [1], limit: null, title: null, redact: true } }],
      ["list_domains", {}],
    ]);
  });

  test("a rejection keeps the program's text; a bridge that throws rejects", async () => {
    const text = "invalid args `id` for command `get_request`: invalid type: string \"5\", expected u64";
    install({ invoke: () => Promise.reject(text) });
    await expect(UiCommands.getRequest(5)).rejects.toBe(text);
    install({
      invoke: () => {
        throw new Error("bridge gone");
      },
    });
    const reason = await invoke_command("list_tunnels").catch((e: unknown) => e);
    expect(error_text(reason)).toBe("bridge gone");
  });

  test("error_text", () => {
    expect(error_text("a: b: c")).toBe("a: b: c");
    expect(error_text({ message: 42 })).toBe("42");
    expect(error_text(7)).toBe("7");
  });

  test("core events, also when the payload arrives as JSON text", async () => {
    let handler: (p: unknown) => void = () => {};
    install({ listen: async (_e, h) => ((handler = h), () => {}) });
    const seen: CoreEvent[] = [];
    await subscribe_core_events((e) => seen.push(e));
    handler({ type: "proxy_changed" });
    handler('{"type":"request_captured","id":3}');
    handler("not json");
    expect(seen).toEqual([{ type: "proxy_changed" }, { type: "request_captured", id: 3 }]);
  });

  test("copy_to_clipboard falls back to the web view's clipboard", async () => {
    install({ invoke: (cmd) => (cmd === "shell:clipboard.write_text" ? Promise.reject("refused") : Promise.resolve(null)) });
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await copy_to_clipboard("https://x.test");
    expect(writeText).toHaveBeenCalledWith("https://x.test");
  });
});

describe("use_core_event", () => {
  test("a component gone before registration completes leaves no listener", async () => {
    let finish: (off: () => void) => void = () => {};
    const off = vi.fn();
    install({ listen: () => new Promise((ok) => (finish = ok)) });
    function C() {
      use_core_event(() => {});
      return null;
    }
    const r = render(<C />);
    r.unmount();
    await act(async () => finish(off));
    expect(off).toHaveBeenCalledTimes(1);
  });

  test("events reach the latest render's callback", async () => {
    let handler: (p: unknown) => void = () => {};
    install({ listen: async (_e, h) => ((handler = h), () => {}) });
    const seen: string[] = [];
    function C({ tag }: { tag: string }) {
      use_core_event((e) => seen.push(`${tag}:${e.type}`));
      return null;
    }
    const r = render(<C tag="a" />);
    await act(async () => {});
    r.rerender(<C tag="b" />);
    act(() => handler({ type: "domains_changed" }));
    expect(seen).toEqual(["b:domains_changed"]);
  });
});

// A promise settled by the test, whenever and in whatever order it likes.
function deferred<T>() {
  let resolve: (v: T) => void = () => {};
  let reject: (e: unknown) => void = () => {};
  const promise = new Promise<T>((ok, fail) => ((resolve = ok), (reject = fail)));
  return { promise, resolve, reject };
}

describe("use_reads", () => {
  function reader() {
    const shown: string[] = [];
    const failed: unknown[] = [];
    const r = renderHook(() =>
      use_reads(
        (v: string) => shown.push(v),
        (e) => failed.push(e),
      ),
    );
    // The read starts inside act (it may set state); its promise is the test's.
    const read = (p: Promise<string>) => {
      let done = Promise.resolve();
      act(() => {
        done = r.result.current(p);
      });
      return done;
    };
    return { r, shown, failed, read };
  }

  test.each([
    // [order in which reads 1..3 settle, what is shown]
    ["in order", [1, 2, 3], ["1", "2", "3"]],
    ["the latest first", [3, 2, 1], ["3"]],
    ["the first last", [2, 3, 1], ["2", "3"]],
    ["the middle last", [1, 3, 2], ["1", "3"]],
  ])("answers settling %s: a late earlier answer is dropped", async (_name, order, want) => {
    const { shown, read } = reader();
    const reads = [deferred<string>(), deferred<string>(), deferred<string>()];
    const done = reads.map((d) => read(d.promise));
    for (const n of order) {
      reads[n - 1].resolve(String(n));
      await done[n - 1];
    }
    expect(shown).toEqual(want);
  });

  test("a failure counts only while no later read has answered; it keeps what is shown", async () => {
    const { shown, failed, read } = reader();
    const [a, b, c] = [deferred<string>(), deferred<string>(), deferred<string>()];
    const done = [read(a.promise), read(b.promise), read(c.promise)];
    b.resolve("b");
    await done[1];
    a.reject("stale failure");
    await done[0];
    c.reject("fresh failure");
    await done[2];
    expect(shown).toEqual(["b"]);
    expect(failed).toEqual(["fresh failure"]);
  });

  test("nothing reaches a view that is gone; the function stays the same across renders", async () => {
    const { r, shown, failed, read } = reader();
    const first = r.result.current;
    r.rerender();
    expect(r.result.current).toBe(first);
    const [a, b] = [deferred<string>(), deferred<string>()];
    const done = [read(a.promise), read(b.promise)];
    r.unmount();
    a.resolve("late");
    b.reject("late");
    await Promise.all(done);
    expect(shown).toEqual([]);
    expect(failed).toEqual([]);
  });

  test("the Account card shows the answer of its latest read, whatever order answers come in", async () => {
    const reads: ReturnType<typeof deferred<AccountState>>[] = [];
    install({
      invoke: (cmd: string) => {
        if (cmd !== "account") return Promise.reject(`Command ${cmd} not found`);
        const d = deferred<AccountState>();
        reads.push(d);
        return d.promise;
      },
    });
    const signedIn = (email: string): AccountState =>
      ({ signed_in: true, email, urls: 1, base_domain: null, api_base: "https://api.example", error: null }) as AccountState;
    render(<AccountCard />);
    expect(reads).toHaveLength(1);
    await act(async () => reads[0].resolve(signedIn("first@example.com")));
    await screen.findByText("first@example.com");
    // Two refreshes; the later one answers first.
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    fireEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(reads).toHaveLength(3);
    await act(async () => reads[2].resolve(signedIn("latest@example.com")));
    await act(async () => reads[1].resolve(signedIn("stale@example.com")));
    expect(screen.getByText("latest@example.com")).toBeTruthy();
    expect(screen.queryByText("stale@example.com")).toBeNull();
  });
});

describe("use_action", () => {
  test("overlapping actions: each is busy until it ends itself", async () => {
    const r = renderHook(() => use_action());
    const [a, b, a2] = [deferred<void>(), deferred<void>(), deferred<void>()];
    let runs: Promise<boolean>[] = [];
    act(() => {
      runs = [r.result.current.run(() => a.promise, "a"), r.result.current.run(() => b.promise, "b")];
      runs.push(r.result.current.run(() => a2.promise, "a"));
    });
    const state = () => [r.result.current.busy, r.result.current.is_busy("a"), r.result.current.is_busy("b")];
    expect(state()).toEqual([true, true, true]);
    // The first to end clears only its own share of "busy".
    await act(async () => {
      a.resolve();
      await runs[0];
    });
    expect(state()).toEqual([true, true, true]);
    await act(async () => {
      b.reject("b failed");
      await runs[1];
    });
    expect(state()).toEqual([true, true, false]);
    expect(r.result.current.error).toBe("b failed");
    await act(async () => {
      a2.resolve();
      await runs[2];
    });
    expect(state()).toEqual([false, false, false]);
    expect(await Promise.all(runs)).toEqual([true, false, true]);
  });

  test("busy_while without a key, and a failure left to the caller", async () => {
    const r = renderHook(() => use_action());
    const d = deferred<number>();
    let p: Promise<number> = Promise.resolve(0);
    act(() => {
      p = r.result.current.busy_while(() => d.promise);
    });
    expect([r.result.current.busy, r.result.current.is_busy("")]).toEqual([true, true]);
    await act(async () => {
      d.reject("nope");
      await p.catch(() => {});
    });
    expect(r.result.current.busy).toBe(false);
    expect(r.result.current.error).toBeNull();
  });
});

describe("use_coalesce_timer", () => {
  beforeEach(() => vi.useFakeTimers());

  test("ten triggers in a window run once at its end; a later one opens a new window", () => {
    const fn = vi.fn();
    let trigger: () => void = () => {};
    function C() {
      trigger = use_coalesce_timer(fn, 300);
      return null;
    }
    render(<C />);
    for (let i = 0; i < 10; i++) {
      trigger();
      vi.advanceTimersByTime(25);
    }
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(299 - 250);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
    trigger();
    vi.advanceTimersByTime(300);
    expect(fn).toHaveBeenCalledTimes(2);
  });

  test("the default delay is 150 ms and the timer outlives the component", () => {
    const fn = vi.fn();
    let trigger: () => void = () => {};
    function C() {
      trigger = use_coalesce_timer(fn);
      return null;
    }
    const r = render(<C />);
    trigger();
    r.unmount();
    vi.advanceTimersByTime(149);
    expect(fn).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fn).toHaveBeenCalledTimes(1);
  });
});

describe("event stream blocks", () => {
  test("named blocks, comments, several data lines and an unsplit rest", () => {
    const seen: [string, string][] = [];
    const rest = split_event_blocks(
      ': ping\n\nevent: core-event\ndata: {"type":"proxy_changed"}\n\nevent: updater-progress\r\ndata: {"event":\r\ndata: "Finished"}\r\n\r\nevent: core-ev',
      (n, d) => seen.push([n, d]),
    );
    expect(seen).toEqual([
      ["core-event", '{"type":"proxy_changed"}'],
      ["updater-progress", '{"event":\n"Finished"}'],
    ]);
    expect(rest).toBe("event: core-ev");
  });
});

// A field submits its form on Enter, once a key press, and not while the
// form's press is under way.
describe("on_enter", () => {
  test.each([
    { what: "Enter", key: "Enter", repeat: false, busy: false, runs: 1 },
    { what: "another key", key: "a", repeat: false, busy: false, runs: 0 },
    { what: "a held Enter's repeat", key: "Enter", repeat: true, busy: false, runs: 0 },
    { what: "Enter while the form is busy", key: "Enter", repeat: false, busy: true, runs: 0 },
  ])("$what: submitted $runs", ({ key, repeat, busy, runs }) => {
    const submit = vi.fn();
    const view = render(<input aria-label="field" onKeyDown={on_enter(submit, busy)} />);
    fireEvent.keyDown(view.getByRole("textbox", { name: "field" }), { key, repeat });
    expect(submit).toHaveBeenCalledTimes(runs);
    view.unmount();
  });

  test("Enter again while the account card's sign-up runs sends nothing more", async () => {
    const signup = deferred<null>();
    const invoke = vi.fn((cmd: string) =>
      cmd === "account_signup"
        ? signup.promise
        : Promise.resolve({ signed_in: false, email: null, urls: null, base_domain: null, api_base: "https://api.example", error: null }),
    );
    install({ invoke });
    const view = render(<AccountCard />);
    const email = await view.findByRole("textbox", { name: "Email" });
    fireEvent.change(email, { target: { value: "dev@example.com" } });
    fireEvent.keyDown(email, { key: "Enter" });
    fireEvent.keyDown(email, { key: "Enter" });
    fireEvent.click(view.getByRole("button", { name: "Create account" }));
    expect(invoke.mock.calls.filter(([cmd]) => cmd === "account_signup")).toHaveLength(1);
    await act(async () => signup.resolve(null));
    view.unmount();
  });
});
