// @vitest-environment jsdom
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { forget_bridge, split_event_blocks, NOT_IN_SHELL, type PageBridge } from "./bridge";
import { UiCommands, error_text, in_desktop_shell, invoke_command, subscribe_core_events } from "./commands";
import { use_coalesce_timer, use_core_event } from "./hooks";
import { copy_to_clipboard } from "./shell";
import type { CoreEvent } from "../lib/types";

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
