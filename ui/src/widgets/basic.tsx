import {
  createContext,
  Fragment,
  useContext,
  useId,
  useMemo,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactNode,
  type Ref,
  type SelectHTMLAttributes,
  type TextareaHTMLAttributes,
} from "react";
import { open_link } from "../host/shell";
import { core_text_parts } from "../lib/core_text";

const cx = (...names: (string | false | null | undefined)[]) => names.filter(Boolean).join(" ");

export type ButtonVariant = "ghost" | "primary" | "quiet" | "danger" | "danger-solid";

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: "md" | "sm";
  icon?: boolean;
}

export function Button({ variant = "ghost", size = "md", icon = false, type = "button", className, ...rest }: ButtonProps) {
  // An icon-only button is named by its title unless it was given a label.
  const label = rest["aria-label"] ?? (icon && typeof rest.title === "string" ? rest.title : undefined);
  return (
    <button
      type={type}
      {...rest}
      aria-label={label}
      className={cx("btn", `btn-${variant}`, size === "sm" && "btn-sm", icon && "btn-icon", className)}
    />
  );
}

// What a Field tells the controls inside it: the id its caption names, and
// the descriptions (error first, then hint) with the invalid mark.
interface FieldWiring {
  id: string;
  describedBy: string | undefined;
  invalid: boolean;
}

const FieldContext = createContext<FieldWiring | null>(null);

// A control takes its field's id unless it has one of its own (a second
// control in a field names itself), and always its field's descriptions.
function use_field_wiring(own: { id?: string }) {
  const field = useContext(FieldContext);
  if (!field) return {};
  return {
    id: own.id ?? field.id,
    "aria-describedby": field.describedBy,
    "aria-invalid": field.invalid ? true : undefined,
  };
}

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  mono?: boolean;
}

export function TextInput({ mono = false, className, type = "text", ...rest }: TextInputProps) {
  const wiring = use_field_wiring(rest);
  return <input type={type} {...rest} {...wiring} className={cx("input", mono && "input-mono", className)} />;
}

export function TextArea({ className, ...rest }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  const wiring = use_field_wiring(rest);
  return <textarea {...rest} {...wiring} className={cx("input", "textarea", className)} />;
}

export function Select({ className, ...rest }: SelectHTMLAttributes<HTMLSelectElement>) {
  const wiring = use_field_wiring(rest);
  return <select {...rest} {...wiring} className={cx("input", "select", className)} />;
}

const shown = (node: ReactNode) => node !== undefined && node !== null && node !== false && node !== "";

// A caption above one control, with its error and hint below. `id` is the
// control's id when the caller needs to know it (to focus it); otherwise the
// field makes one.
export function Field({
  label,
  hint,
  error,
  children,
  className,
  id,
  errorRef,
}: {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  children: ReactNode;
  className?: string;
  id?: string;
  errorRef?: Ref<HTMLDivElement>;
}) {
  const base = useId();
  const errorId = `${base}-error`;
  const hintId = `${base}-hint`;
  const hasError = shown(error);
  const hasHint = shown(hint);
  const describedBy = [hasError ? errorId : null, hasHint ? hintId : null].filter(Boolean).join(" ") || undefined;
  const controlId = id ?? `${base}-control`;
  const wiring = useMemo(() => ({ id: controlId, describedBy, invalid: hasError }), [controlId, describedBy, hasError]);
  return (
    <div className={cx("field", className)}>
      <label className="field-label" htmlFor={controlId}>
        {label}
      </label>
      <FieldContext.Provider value={wiring}>{children}</FieldContext.Provider>
      {hasError && (
        <div className="field-error" id={errorId} ref={errorRef}>
          {error}
        </div>
      )}
      {hasHint && (
        <div className="field-hint" id={hintId}>
          {hint}
        </div>
      )}
    </div>
  );
}

export function Toggle({
  checked,
  onChange,
  label,
  hint,
  disabled,
}: {
  checked: boolean;
  onChange: (value: boolean) => void;
  label: ReactNode;
  hint?: ReactNode;
  disabled?: boolean;
}) {
  const hintId = useId();
  return (
    <div className="toggle-row">
      <button
        type="button"
        className="toggle"
        aria-pressed={checked}
        aria-describedby={hint ? hintId : undefined}
        disabled={disabled}
        onClick={() => onChange(!checked)}
      >
        <span className="toggle-track" aria-hidden="true">
          <span className="toggle-knob" />
        </span>
        <span className="toggle-label">{label}</span>
      </button>
      {hint && (
        <div className="toggle-hint" id={hintId}>
          {hint}
        </div>
      )}
    </div>
  );
}

export interface SegmentedOption<T extends string> {
  value: T;
  label: ReactNode;
  disabled?: boolean;
}

export function Segmented<T extends string>({
  value,
  onChange,
  options,
  label,
  size = "md",
}: {
  value: T;
  onChange: (value: T) => void;
  options: SegmentedOption<T>[];
  label: string;
  size?: "md" | "sm";
}) {
  return (
    <div role="group" aria-label={label} className={cx("segmented", size === "sm" && "segmented-sm")}>
      {options.map((o) => (
        <button
          key={o.value}
          type="button"
          className="segmented-item"
          aria-pressed={o.value === value}
          disabled={o.disabled}
          onClick={() => onChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export type ChipTone = "neutral" | "dim" | "accent" | "ok" | "warn" | "danger";

export function Chip({ tone = "neutral", pulse = false, children }: { tone?: ChipTone; pulse?: boolean; children: ReactNode }) {
  return (
    <span className={cx("chip", tone === "neutral" || tone === "dim" ? `chip-${tone}` : `chip-toned tone-${tone}`)}>
      {pulse && <span className="chip-dot" aria-hidden="true" />}
      {children}
    </span>
  );
}

export function Card({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={cx("card", className)}>{children}</div>;
}

export function Eyebrow({ children, className }: { children: ReactNode; className?: string }) {
  return <div className={cx("eyebrow", className)}>{children}</div>;
}

export function PageHead({ title, lede, actions }: { title: ReactNode; lede?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="page-head">
      <div className="page-head-text">
        <h1 className="page-title">{title}</h1>
        {lede && <p className="page-lede">{lede}</p>}
      </div>
      {actions && <div className="page-actions">{actions}</div>}
    </header>
  );
}

export function EmptyState({ title, hint, action }: { title: ReactNode; hint?: ReactNode; action?: ReactNode }) {
  return (
    <div className="empty-state">
      <h2 className="empty-title">{title}</h2>
      {hint && <p className="empty-hint">{hint}</p>}
      {action && <div className="empty-action">{action}</div>}
    </div>
  );
}

export type NoticeTone = "ok" | "warn" | "bad" | "info";

export function Notice({ tone, children, ref }: { tone: NoticeTone; children: ReactNode; ref?: Ref<HTMLDivElement> }) {
  return (
    <div
      ref={ref}
      className={cx("notice", `tone-${tone === "info" ? "accent" : tone}`)}
      role={tone === "bad" ? "alert" : undefined}
    >
      {children}
    </div>
  );
}

export function CodeText({ children, className, title }: { children: ReactNode; className?: string; title?: string }) {
  return (
    <code className={cx("code-text", "selectable", className)} title={title}>
      {children}
    </code>
  );
}

// A message of the core's as text, each value it quoted in backticks as
// code, its spaces kept (a name may be spaces alone); every part is a text
// node, whatever the message holds.
export function CoreText({ text }: { text: string }) {
  return (
    <>
      {core_text_parts(text).map((part, i) => (
        <Fragment key={i}>{part.code ? <CodeText className="quoted-value">{part.text}</CodeText> : part.text}</Fragment>
      ))}
    </>
  );
}

// A notice whose text may be the core's.
export function MessageNotice({ tone = "bad", text, ref }: { tone?: NoticeTone; text: string; ref?: Ref<HTMLDivElement> }) {
  return (
    <Notice tone={tone} ref={ref}>
      <CoreText text={text} />
    </Notice>
  );
}

export function UrlLink({ url, className }: { url: string; className?: string }) {
  return (
    <button
      type="button"
      className={cx("url-link", className)}
      title="Open in browser"
      onClick={() => open_link(url)}
    >
      {url}
    </button>
  );
}

export function Spinner() {
  return <span className="spinner" aria-hidden="true" />;
}

export function KeyValueRow({ k, value }: { k: ReactNode; value?: ReactNode }) {
  const missing = value === undefined || value === null || value === "";
  return (
    <tr className="kv-row">
      <td className="kv-key">{k}</td>
      <td className="kv-value">{missing ? "…" : value}</td>
    </tr>
  );
}

export function KeyValueTable({ children }: { children: ReactNode }) {
  return (
    <table className="kv-table">
      <tbody>{children}</tbody>
    </table>
  );
}

export function VisuallyHidden({ children }: { children: ReactNode }) {
  return <span className="sr-only">{children}</span>;
}
