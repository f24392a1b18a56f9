// The page's one way out to the program. Nothing else in the page knows which
// transport carries a call:
//  1. the shell's page bridge, `window.__bramblecot__`, defined before the
//     page's own scripts run;
//  2. the test bridge of a test build, when the page was opened as
//     http://127.0.0.1:<port>/#bridge=<token> (the token is then kept in
//     session storage, so a reload keeps working);
//  3. neither: every call fails and no event ever arrives.

export interface PageBridge {
  invoke(cmd: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __bramblecot__?: PageBridge;
  }
}

export const TOKEN_KEY = "bramblecot-bridge-token";
export const NOT_IN_SHELL = "Bramblecot's desktop program is not attached to this page";

// An event-stream block that has not been split after this many characters
// is not one the program sends: the stream is dropped and opened again.
export const MAX_EVENT_BLOCK = 4 * 1024 * 1024;

let chosen: PageBridge | null | undefined;

function take_token(): string | null {
  if (typeof window === "undefined" || typeof location === "undefined") return null;
  const m = /(?:^#|&)bridge=([0-9A-Za-z]+)/.exec(location.hash);
  if (m) {
    try {
      sessionStorage.setItem(TOKEN_KEY, m[1]);
    } catch {
      // storage refused: the token still serves this load
    }
    // The token leaves the address bar (and with it anything that copies it).
    history.replaceState(null, "", location.pathname + location.search);
    return m[1];
  }
  try {
    return sessionStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

function choose(): PageBridge | null {
  if (typeof window === "undefined") return null;
  if (window.__bramblecot__) return window.__bramblecot__;
  if (location.protocol !== "http:" || location.hostname !== "127.0.0.1") return null;
  const token = take_token();
  return token ? new TestBridge(token) : null;
}

export function bridge(): PageBridge | null {
  // The shell's bridge may be defined after the first look (a test host
  // injected late); it always wins over the other transports.
  if (typeof window !== "undefined" && window.__bramblecot__) return window.__bramblecot__;
  if (chosen === undefined) chosen = choose();
  return chosen;
}

// For tests of this module only.
export function forget_bridge(): void {
  chosen = undefined;
}

type Handler = (payload: unknown) => void;

// Splits an event stream into blocks and yields [event name, data text] for
// each complete block; comments (": ping") and blocks without data are
// skipped. Returns the unsplit rest.
export function split_event_blocks(buffer: string, emit: (name: string, data: string) => void): string {
  let rest = buffer.replace(/\r\n/g, "\n");
  for (;;) {
    const end = rest.indexOf("\n\n");
    if (end < 0) return rest;
    const block = rest.slice(0, end);
    rest = rest.slice(end + 2);
    let name = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line === "" || line.startsWith(":")) continue;
      const colon = line.indexOf(":");
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? "" : line.slice(colon + 1);
      if (value.startsWith(" ")) value = value.slice(1);
      if (field === "event") name = value;
      else if (field === "data") data.push(value);
    }
    if (data.length > 0) emit(name, data.join("\n"));
  }
}

class TestBridge implements PageBridge {
  private listeners = new Map<string, Set<Handler>>();
  private stream: AbortController | null = null;

  constructor(private token: string) {}

  async invoke(cmd: string, args: object): Promise<unknown> {
    let res: Response;
    try {
      res = await fetch("/invoke", {
        method: "POST",
        headers: { authorization: `Bearer ${this.token}`, "content-type": "application/json" },
        body: JSON.stringify({ cmd, args }),
      });
    } catch (e) {
      throw `cannot reach the test bridge: ${String(e)}`;
    }
    if (!res.ok) throw `test bridge: HTTP ${res.status}`;
    const answer = (await res.json()) as { ok: boolean; value?: unknown; error?: unknown };
    if (answer.ok) return answer.value ?? null;
    throw typeof answer.error === "string" ? answer.error : JSON.stringify(answer.error);
  }

  async listen(event: string, handler: Handler): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    const own = (p: unknown) => handler(p);
    set.add(own);
    this.open();
    return () => {
      this.listeners.get(event)?.delete(own);
      if (this.count() === 0) this.close();
    };
  }

  private count(): number {
    let n = 0;
    for (const s of this.listeners.values()) n += s.size;
    return n;
  }

  private close(): void {
    this.stream?.abort();
    this.stream = null;
  }

  private open(): void {
    if (this.stream) return;
    const ctl = new AbortController();
    this.stream = ctl;
    void this.read(ctl).finally(() => {
      if (this.stream !== ctl) return;
      this.stream = null;
      // The program went away or the stream broke: try again while someone listens.
      if (this.count() > 0) setTimeout(() => this.open(), 1000);
    });
  }

  private async read(ctl: AbortController): Promise<void> {
    try {
      const res = await fetch("/events", {
        headers: { authorization: `Bearer ${this.token}` },
        signal: ctl.signal,
      });
      if (!res.ok || !res.body) return;
      const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        buffer = split_event_blocks(buffer + value, (name, data) => this.dispatch(name, data));
        if (buffer.length > MAX_EVENT_BLOCK) {
          await reader.cancel();
          return;
        }
      }
    } catch {
      // aborted or broken; open() decides whether to come back
    }
  }

  private dispatch(name: string, data: string): void {
    const set = this.listeners.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = JSON.parse(data);
    } catch {
      return;
    }
    for (const h of [...set]) h(payload);
  }
}
