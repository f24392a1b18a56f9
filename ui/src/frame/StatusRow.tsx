export type Tone = "ok" | "warn" | "bad" | "idle";

export function StatusRow({
  label,
  value,
  tone,
  detail,
  go,
  onClick,
}: {
  label: string;
  value: string;
  tone: Tone;
  detail?: string | null;
  go: string;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      className={`status-row tone-${tone}`}
      data-tone={tone}
      title={detail ? `${detail} — ${go}` : go}
      onClick={onClick}
    >
      <span className="status-label">{label}</span>
      <span className="status-line">
        <span className="status-dot" aria-hidden="true" />
        <span className="status-value">{value}</span>
      </span>
    </button>
  );
}
