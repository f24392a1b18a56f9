import { afterEach, describe, expect, test, vi } from "vitest";
import { ListStore, lists, lists_changed_by } from "./lists";
import type { CoreEvent } from "../lib/types";

// A read that answers when the test says so.
function reads() {
  const pending: { ok: (v: number[]) => void; fail: (e: unknown) => void }[] = [];
  const fetch = vi.fn(() => new Promise<number[]>((ok, fail) => pending.push({ ok, fail })));
  return { fetch, pending };
}

afterEach(() => vi.useRealTimers());

describe("ListStore", () => {
  test("a late answer of an earlier read does not replace a later one", async () => {
    const { fetch, pending } = reads();
    const list = new ListStore(fetch);
    const first = list.refresh();
    const second = list.refresh();
    pending[1].ok([2]);
    await second;
    pending[0].ok([1]);
    expect(await first).toEqual([1]);
    expect(list.snapshot()).toEqual({ items: [2], read: 2 });
  });

  test("a view being created joins the read under way; a refresh never does", async () => {
    const { fetch, pending } = reads();
    const list = new ListStore(fetch);
    const a = list.refresh();
    expect(list.load()).toBe(a);
    void list.refresh();
    expect(fetch).toHaveBeenCalledTimes(2);
    pending.forEach((p, i) => p.ok([i]));
    await a;
    await Promise.resolve();
    void list.load();
    expect(fetch).toHaveBeenCalledTimes(3);
  });

  test("a failed read keeps the items, resolves null and tells the views that report it", async () => {
    const { fetch, pending } = reads();
    const list = new ListStore(fetch);
    const seen: string[] = [];
    const off = list.on_failure((t) => seen.push(t));
    const watch = vi.fn();
    list.subscribe(watch);
    const p = list.refresh();
    pending[0].fail("cannot reach the Bramblecot daemon on port 9");
    expect(await p).toBeNull();
    expect(seen).toEqual(["cannot reach the Bramblecot daemon on port 9"]);
    expect(watch).not.toHaveBeenCalled();
    off();
    const q = list.refresh();
    pending[1].fail("again");
    await q;
    expect(seen).toHaveLength(1);
  });

  test("events re-read at once, or once per window of the shortest delay a reader asked for", async () => {
    vi.useFakeTimers();
    const fetch = vi.fn(() => Promise.resolve([]));
    const now = new ListStore(fetch);
    now.changed();
    now.changed();
    expect(fetch).toHaveBeenCalledTimes(2);

    const later = new ListStore(fetch, 300);
    fetch.mockClear();
    const off = later.with_delay(120);
    for (let i = 0; i < 10; i++) later.changed();
    vi.advanceTimersByTime(119);
    expect(fetch).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(fetch).toHaveBeenCalledTimes(1);
    off();
    later.changed();
    vi.advanceTimersByTime(299);
    expect(fetch).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(fetch).toHaveBeenCalledTimes(2);
  });
});

const EVENTS: [CoreEvent, ListStore<unknown>[]][] = [
  [{ type: "tunnel_changed", id: "x" }, [lists.tunnels, lists.domains, lists.projects]],
  [{ type: "domains_changed" }, [lists.tunnels, lists.domains, lists.projects]],
  [{ type: "projects_reloaded", files: 1, errors: [] }, [lists.tunnels, lists.domains, lists.projects]],
  [{ type: "request_captured", id: 3 }, [lists.summaries]],
  [{ type: "proxy_changed" }, []],
  [{ type: "tunnel_log", id: "x", line: "l" }, []],
];

test.each(EVENTS)("%o changes its lists", (event, expected) => {
  expect(lists_changed_by(event)).toEqual(expected);
});
