import {
  Children,
  cloneElement,
  isValidElement,
  useId,
  type ButtonHTMLAttributes,
  type InputHTMLAttributes,
  type ReactElement,
  type ReactNode,
} from "react";
import { open_in_browser } from "../host/shell";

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

export interface TextInputProps extends InputHTMLAttributes<HTMLInputElement> {
  mono?: boolean;
}

export function TextInput({ mono = false, className, type = "text", ...rest }: TextInputProps) {
  return <input type={type} {...rest} className={cx("input", mono && "input-mono", className)} />;
}

const CONTROL_TAGS = new Set(["input", "textarea", "select"]);

function isControl(el: ReactElement): boolean {
  return (typeof el.type === "string" && CONTROL_TAGS.has(el.type)) || el.type === TextInput;
}

// Gives every control among the field's content (down to two levels below
// the field) the field's descriptions; the first one also gets the caption.
function wire(
  nodes: ReactNode,
  depth: number,
  props: { describedBy: string | undefined; invalid: boolean; firstId: { id: string; used: boolean } },
): ReactNode {
  return Children.map(nodes, (node) => {
    if (!isValidElement(node)) return node;
    const el = node as ReactElement<Record<string, unknown>>;
    if (isControl(el)) {
      const extra: Record<string, unknown> = {
        "aria-describedby": props.describedBy,
        "aria-invalid": props.invalid ? true : undefined,
      };
      if (!props.firstId.used) {
        props.firstId.used = true;
        if (el.props.id === undefined) extra.id = props.firstId.id;
        else props.firstId.id = String(el.props.id);
      }
      return cloneElement(el, extra);
    }
    if (depth < 2 && el.props.children !== undefined) {
      return cloneElement(el, {}, wire(el.props.children as ReactNode, depth + 1, props));
    }
    return el;
  });
}

export function Field({
  label,
  hint,
  error,
  children,
  className,
}: {
  label: ReactNode;
  hint?: ReactNode;
  error?: ReactNode;
  children: ReactNode;
  className?: string;
}) {
  const base = useId();
  const errorId = `${base}-error`;
  const hintId = `${base}-hint`;
  const hasError = error !== undefined && error !== null && error !== false && error !== "";
  const hasHint = hint !== undefined && hint !== null && hint !== false && hint !== "";
  const ids = [hasError ? errorId : null, hasHint ? hintId : null].filter(Boolean).join(" ");
  const first = { id: `${base}-control`, used: false };
  const content = wire(children, 0, { describedBy: ids || undefined, invalid: hasError, firstId: first });
  return (
    <div className={cx("field", className)}>
      <label className="field-label" htmlFor={first.used ? first.id : undefined}>
        {label}
      </label>
      {content}
      {hasError && (
        <div className="field-error" id={errorId}>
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

export function Notice({ tone, children }: { tone: NoticeTone; children: ReactNode }) {
  return (
    <div className={cx("notice", `tone-${tone === "info" ? "accent" : tone}`)} role={tone === "bad" ? "alert" : undefined}>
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

export function UrlLink({ url, className }: { url: string; className?: string }) {
  return (
    <button
      type="button"
      className={cx("url-link", className)}
      title="Open in browser"
      onClick={() => {
        open_in_browser(url).catch(() => {});
      }}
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
