import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { UiCommands, error_text } from "../host/commands";
import { show_toast } from "../host/bus";
import { use_coalesce_timer, use_core_event, use_reads } from "../host/hooks";
import { lists, use_list } from "../host/lists";
import { copy_with_toast } from "../host/shell";
import { EXPORT_FORMATS, exchange_target, exchange_url, export_request, type ExportFormat } from "../lib/export";
import {
  any_filter,
  body_text,
  body_title,
  captured_line,
  clear_body,
  filter_summaries,
  host_choices,
  image_data_url,
  method_choices,
  move_target,
  NO_FILTERS,
  status_chip,
  time_groups,
  type Filters,
  type StatusFilter,
} from "../lib/inspector";
import type { CapturedRequest, CapturedSummary, HeaderPair } from "../lib/types";
import {
  Button,
  Chip,
  CodeText,
  EmptyState,
  Eyebrow,
  MessageNotice,
  PageHead,
  Segmented,
  Spinner,
  VisuallyHidden,
} from "../widgets/basic";
import { CopyIcon, ExternalIcon, GlobeIcon, HomeIcon, RefreshIcon, TrashIcon } from "../widgets/icons";
import { ConfirmDialog } from "../widgets/Sheet";
import { ShareTrafficDialog } from "./ShareTrafficDialog";
import { use_action } from "./shared";
import "../styles/pages.css";

const STATUS_OPTIONS: { value: StatusFilter; label: string }[] = [
  { value: "all", label: "All" },
  { value: "2xx", label: "2xx" },
  { value: "3xx", label: "3xx" },
  { value: "4xx", label: "4xx" },
  { value: "5xx", label: "5xx" },
  { value: "error", label: "Errors" },
];

export function RequestInspector({ scope }: { scope: string | null }) {
  // Every recorded exchange; the page lists the scope's. The total serves the
  // Clear confirmation, which deletes them all.
  // Replays and reads report into the page error.
  const action = use_action();
  const { error, setError } = action;
  // Captures re-read the list within 120 ms while the page shows; a failed
  // read is the page error.
  const all = use_list(lists.summaries, { onFailure: setError, delay: 120 });
  const [open, setOpen] = useState<CapturedRequest | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  const wanted = useRef<number | null>(null);
  const [filters, setFilters] = useState<Filters>(NO_FILTERS);
  const [side, setSide] = useState<"request" | "response">("response");
  const [redact, setRedact] = useState(true);
  const [shareOpen, setShareOpen] = useState(false);
  const [clearOpen, setClearOpen] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  // The row a key moved to takes the focus once it is drawn as selected:
  // focusing and scrolling before would lay the page out a second time.
  const focusAfter = useRef<number | null>(null);
  useLayoutEffect(() => {
    if (focusAfter.current === null) return;
    const row = listRef.current?.querySelector<HTMLElement>(`[data-id="${focusAfter.current}"]`);
    focusAfter.current = null;
    row?.focus({ preventScroll: true });
    row?.scrollIntoView({ block: "nearest" });
  });

  const summaries = useMemo(() => (scope === null ? all : all.filter((x) => x.project === scope)), [all, scope]);

  const loadList = useCallback(() => lists.summaries.refresh(), []);

  // Only an answer for the id asked last is shown, and of the reads of it
  // (each capture of the open exchange reads it again) only the latest: an
  // earlier one that arrives late is dropped.
  const showExchange = use_reads(
    (x: CapturedRequest | null) => {
      if (x && wanted.current === x.id) setOpen(x);
    },
    (e) => setError(error_text(e)),
  );
  const openExchange = useCallback(
    (id: number | null) => {
      wanted.current = id;
      if (id === null) {
        setOpen(null);
        return;
      }
      void showExchange(UiCommands.getRequest(id));
    },
    [showExchange],
  );

  // Every change of the selection opens the exchange it names.
  const choose = useCallback(
    (id: number | null) => {
      setSelected(id);
      if (id === null || id !== wanted.current) openExchange(id);
    },
    [openExchange],
  );

  useEffect(() => {
    void lists.summaries.load();
  }, [scope]);

  const reopenSoon = use_coalesce_timer(() => openExchange(wanted.current), 120);
  use_core_event((e) => {
    if (e.type === "request_captured" && selected !== null && e.id === selected) reopenSoon();
  });

  const filtered = useMemo(() => filter_summaries(summaries, filters), [summaries, filters]);
  const filteredIds = useMemo(() => filtered.map((x) => x.id), [filtered]);
  const hosts = useMemo(() => host_choices(summaries), [summaries]);
  const methods = useMemo(() => method_choices(summaries), [summaries]);
  const groups = useMemo(() => time_groups(filtered), [filtered]);
  const activeId = selected !== null && filteredIds.includes(selected) ? selected : (filteredIds[0] ?? null);
  const shown = open !== null && open.id === selected ? open : null;

  const replay = async () => {
    if (selected === null) return;
    const from = selected;
    await action.run(async () => {
      const id = await UiCommands.replayRequest(from);
      choose(id);
      void loadList();
      show_toast("Request replayed");
    });
  };

  const select = useCallback((id: number) => choose(id), [choose]);

  const onListKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const step =
      e.key === "ArrowDown" ? 1 : e.key === "ArrowUp" ? -1 : e.key === "Home" ? "first" : e.key === "End" ? "last" : null;
    if (step !== null) {
      e.preventDefault();
      const target = move_target(filteredIds, selected, step);
      if (target === null) return;
      choose(target);
      focusAfter.current = target;
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (selected !== null && !shown?.upgraded) void replay();
    }
  };

  const copyAs = (format: ExportFormat) => {
    if (!shown) return;
    const label = EXPORT_FORMATS.find((f) => f.id === format)!.label;
    copy_with_toast(export_request(shown, format, redact), `${label} copied${redact ? ", secrets redacted" : ""}`, setError);
  };

  const clear = async () => {
    setClearOpen(false);
    choose(null);
    // A failed clear shows as the page error; the list stays as it was.
    await action.run(async () => {
      await UiCommands.clearRequests();
      void loadList();
    });
  };

  const setFilter = <K extends keyof Filters>(key: K, value: Filters[K]) => setFilters((f) => ({ ...f, [key]: value }));

  return (
    <div className="page inspector">
      <PageHead
        title="Requests"
        lede="Everything that went through your local domains and public URLs. Pick a row to inspect it or send it again."
        actions={
          <>
            <Button disabled={summaries.length === 0} onClick={() => setShareOpen(true)}>
              <ExternalIcon /> Share
            </Button>
            <Button disabled={summaries.length === 0} onClick={() => setClearOpen(true)}>
              <TrashIcon /> Clear
            </Button>
          </>
        }
      />
      {error && <MessageNotice text={error} />}
      {summaries.length === 0 ? (
        <EmptyState
          title="No request captured yet"
          hint="Open one of your local domains or public URLs. Each request and its response will show up here."
        />
      ) : (
        <>
          <div className="inspector-toolbar">
            <input
              className="input inspector-search"
              type="search"
              placeholder="path, host or client IP"
              aria-label="Filter requests"
              spellCheck={false}
              value={filters.text}
              onChange={(e) => setFilter("text", e.target.value)}
            />
            <select
              className="input select"
              aria-label="Filter by domain"
              value={filters.domain}
              onChange={(e) => setFilter("domain", e.target.value)}
            >
              <option value="all">All domains</option>
              {hosts.public.length > 0 && (
                <optgroup label="Public URLs">
                  {hosts.public.map((h) => (
                    <option key={h} value={h}>
                      {h}
                    </option>
                  ))}
                </optgroup>
              )}
              {hosts.local.length > 0 && (
                <optgroup label="Local domains">
                  {hosts.local.map((h) => (
                    <option key={h} value={h}>
                      {h}
                    </option>
                  ))}
                </optgroup>
              )}
            </select>
            <select
              className="input select"
              aria-label="Filter by method"
              value={filters.method}
              onChange={(e) => setFilter("method", e.target.value)}
            >
              <option value="all">All methods</option>
              {methods.map((m) => (
                <option key={m} value={m}>
                  {m}
                </option>
              ))}
            </select>
            <Segmented
              size="sm"
              label="Filter by status"
              value={filters.status}
              onChange={(v) => setFilter("status", v)}
              options={STATUS_OPTIONS}
            />
            <span className="inspector-count">
              {filtered.length}/{summaries.length}
            </span>
          </div>
          <div className="inspector-panes">
            <div className="pane list-pane">
              {filtered.length === 0 ? (
                <div className="no-match">
                  <p className="small dim">
                    No captured request matches{" "}
                    {filters.text.trim() !== "" ? `“${filters.text.trim()}”` : "these filters"}.
                  </p>
                  {any_filter(filters) && (
                    <Button size="sm" onClick={() => setFilters(NO_FILTERS)}>
                      Clear filters
                    </Button>
                  )}
                </div>
              ) : (
                <div
                  ref={listRef}
                  className="request-list"
                  role="listbox"
                  aria-label="Captured requests"
                  onKeyDown={onListKey}
                >
                  {/* Groups are keyed by their place: a filter that changes a
                      group's first row then keeps its rows mounted, and only
                      the rows that come or go are drawn. */}
                  {groups.map((g, i) => (
                    <div role="group" aria-label={g.label} key={i} className="time-group">
                      <div className="time-sep" aria-hidden="true">
                        <span>{g.label}</span>
                      </div>
                      {g.rows.map((x) => (
                        <RequestRow
                          key={x.id}
                          summary={x}
                          selected={x.id === selected}
                          active={x.id === activeId}
                          onSelect={select}
                        />
                      ))}
                    </div>
                  ))}
                </div>
              )}
            </div>
            <div className="pane detail-pane">
              <Detail
                exchange={shown}
                selected={selected}
                side={side}
                onSide={setSide}
                redact={redact}
                onRedact={setRedact}
                onCopy={copyAs}
                onReplay={() => void replay()}
              />
            </div>
          </div>
        </>
      )}
      <ConfirmDialog
        open={clearOpen}
        title="Clear captured requests?"
        body={clear_body(summaries.length, all.length, scope)}
        confirmLabel="Clear requests"
        onClose={() => setClearOpen(false)}
        onConfirm={() => void clear()}
      />
      <ShareTrafficDialog
        open={shareOpen}
        onClose={() => setShareOpen(false)}
        selected={selected}
        visible={filteredIds}
      />
    </div>
  );
}

export function SourceIcon({ isPublic }: { isPublic: boolean }) {
  return (
    <>
      {isPublic ? <GlobeIcon size={12} /> : <HomeIcon size={12} />}
      <VisuallyHidden>{isPublic ? "Public URL," : "Local domain,"}</VisuallyHidden>
    </>
  );
}

export function StatusChip({ of }: { of: Pick<CapturedSummary, "status" | "error"> }) {
  const c = status_chip(of);
  return (
    <Chip tone={c.tone} pulse={c.pulse}>
      {c.text}
    </Chip>
  );
}

type RowProps = {
  summary: CapturedSummary;
  selected: boolean;
  active: boolean;
  onSelect: (id: number) => void;
};

const ROW_FIELDS = ["id", "status", "error", "duration_ms", "method", "host", "path", "country"] as const;

// A list reload redraws only the rows whose own facts changed.
const RequestRow = memo(
  function RequestRow({ summary: x, selected, active, onSelect }: RowProps) {
    return (
      <button
        type="button"
        role="option"
        className="request-row"
        data-id={x.id}
        aria-selected={selected}
        tabIndex={active ? 0 : -1}
        onClick={() => onSelect(x.id)}
      >
        <span className="rr-method">{x.method}</span>
        <span className="rr-host">
          <SourceIcon isPublic={x.public} />
          <span className="rr-host-text">{x.host}</span>
        </span>
        <span className="rr-path">{x.path}</span>
        {x.country && <span className="rr-country">{x.country}</span>}
        <StatusChip of={x} />
        <span className="rr-duration">{x.duration_ms != null ? `${x.duration_ms} ms` : ""}</span>
      </button>
    );
  },
  (a, b) =>
    a.selected === b.selected &&
    a.active === b.active &&
    a.onSelect === b.onSelect &&
    ROW_FIELDS.every((k) => a.summary[k] === b.summary[k]),
);

function Detail({
  exchange: x,
  selected,
  side,
  onSide,
  redact,
  onRedact,
  onCopy,
  onReplay,
}: {
  exchange: CapturedRequest | null;
  selected: number | null;
  side: "request" | "response";
  onSide: (s: "request" | "response") => void;
  redact: boolean;
  onRedact: (r: boolean) => void;
  onCopy: (f: ExportFormat) => void;
  onReplay: () => void;
}) {
  if (!x) {
    return selected === null ? (
      <p className="detail-empty small dim">Select a request. Arrow keys move, Enter replays.</p>
    ) : (
      <p className="detail-empty small dim">
        <Spinner /> Opening the exchange…
      </p>
    );
  }
  return (
    <div className="detail">
      <div className="detail-head">
        <span className="detail-method">{x.method}</span>
        <CodeText className="detail-url">{exchange_url(x)}</CodeText>
        <StatusChip of={x} />
        {x.replayed_from !== null && <Chip>{`replay of #${x.replayed_from}`}</Chip>}
        {x.upgraded && <Chip>websocket</Chip>}
      </div>
      <div className="detail-tools">
        <Segmented
          size="sm"
          label="Side of the exchange"
          value={side}
          onChange={onSide}
          options={[
            { value: "request", label: "Request" },
            { value: "response", label: "Response" },
          ]}
        />
        <div className="detail-tools-right">
          <label className="redact" title="Hide Authorization, Cookie, tokens and similar values in exports">
            <input type="checkbox" checked={redact} onChange={(e) => onRedact(e.target.checked)} /> redact
          </label>
          <CopyAsMenu onPick={onCopy} />
          <Button
            size="sm"
            variant="primary"
            disabled={x.upgraded}
            title={x.upgraded ? "A websocket cannot be replayed" : "Send this request again"}
            onClick={onReplay}
          >
            <RefreshIcon /> Replay
          </Button>
        </div>
      </div>
      {side === "request" ? (
        <>
          <DetailSection title="Headers">
            <HeaderTable headers={x.request_headers} />
          </DetailSection>
          <DetailSection title={body_title(x.request_body_size, x.request_body_truncated, null)}>
            <BodyView body={x.request_body} />
          </DetailSection>
        </>
      ) : (
        <>
          {x.error && <MessageNotice text={x.error} />}
          <DetailSection title="Headers">
            <HeaderTable headers={x.response_headers} />
          </DetailSection>
          <DetailSection title={body_title(x.response_body_size, x.response_body_truncated, x.response_encoding)}>
            {x.response_body_base64 ? (
              <img className="body-image" src={image_data_url(x)} alt="Response body, rendered as an image" />
            ) : (
              <BodyView body={x.response_body} />
            )}
          </DetailSection>
        </>
      )}
      <table className="facts">
        <tbody>
          <tr>
            <th scope="row">source</th>
            <td>
              {x.public ? "public URL" : "local domain"}
              {x.endpoint ? ` · ${x.endpoint}` : ""}
            </td>
          </tr>
          <tr>
            <th scope="row">client</th>
            <td>
              {x.client_ip}
              {x.country ? ` · ${x.country}` : ""}
            </td>
          </tr>
          <tr>
            <th scope="row">target</th>
            <td>
              {exchange_target(x)}
              {x.forwarded_host ? ` (Host: ${x.forwarded_host})` : ""}
            </td>
          </tr>
          <tr>
            <th scope="row">captured</th>
            <td>{captured_line(x)}</td>
          </tr>
        </tbody>
      </table>
    </div>
  );
}

function DetailSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="detail-section" aria-label={title}>
      <Eyebrow>{title}</Eyebrow>
      {children}
    </section>
  );
}

// Names up to this many letters keep to one line (the width of .ht-name-long).
const LONG_NAME = 20;

function HeaderTable({ headers }: { headers: HeaderPair[] }) {
  if (headers.length === 0) return <p className="small dim">none</p>;
  return (
    <table className="header-table selectable">
      <tbody>
        {headers.map(([name, value], i) => (
          <tr key={i}>
            <td className="ht-name">{name.length > LONG_NAME ? <div className="ht-name-long">{name}</div> : name}</td>
            <td className="ht-value">{value}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function BodyView({ body }: { body: string | null }) {
  const text = useMemo(() => (body ? body_text(body) : ""), [body]);
  if (!body) return <p className="small dim">empty</p>;
  return <pre className="body-view selectable">{text}</pre>;
}

function CopyAsMenu({ onPick }: { onPick: (f: ExportFormat) => void }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onDown = (e: PointerEvent) => {
      const t = e.target as Node;
      if (!button.current?.contains(t) && !menu.current?.contains(t)) setOpen(false);
    };
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setOpen(false);
      button.current?.focus();
    };
    window.addEventListener("pointerdown", onDown);
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("pointerdown", onDown);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);

  return (
    <div className="copy-as">
      <button
        ref={button}
        type="button"
        className="btn btn-ghost btn-sm"
        aria-expanded={open}
        aria-haspopup="true"
        onClick={() => setOpen((o) => !o)}
      >
        <CopyIcon /> Copy as
      </button>
      {open && (
        <div ref={menu} className="copy-as-menu">
          {EXPORT_FORMATS.map((f) => (
            <button
              key={f.id}
              type="button"
              className="copy-as-item"
              onClick={() => {
                setOpen(false);
                button.current?.focus();
                onPick(f.id);
              }}
            >
              {f.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
