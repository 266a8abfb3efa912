// A horizontal bar for a score out of a maximum, coloured by how full it is.

interface ScoreBarProps {
  // Anything the teacher sent; what is not a number shows an empty bar and "–".
  score: unknown;
  max?: number;
  label?: string;
  color?: string;
}

// A number, or a text that holds one (the teacher's answer is taken as it came).
export function scoreValue(value: unknown): number | null {
  if (typeof value === "number") return Number.isFinite(value) ? value : null;
  if (typeof value === "string" && value.trim() !== "") {
    const number = Number(value);
    return Number.isFinite(number) ? number : null;
  }
  return null;
}

function barTone(percent: number): string {
  if (percent >= 85) return "green";
  if (percent >= 60) return "orange";
  return "red";
}

export function ScoreBar({ score, max = 100, label, color }: ScoreBarProps) {
  const value = scoreValue(score);
  const percent = value === null ? 0 : Math.max(0, Math.min(100, (value / max) * 100));
  const tone = color ? "fixed" : barTone(percent);
  return (
    <div class="score-bar" data-testid="score-bar" data-tone={value === null ? "none" : tone}>
      {label !== undefined && <span class="score-bar__label">{label}</span>}
      <div class="score-bar__track">
        <div
          class={`score-bar__fill score-bar__fill--${tone}`}
          data-testid="score-fill"
          style={{ width: `${percent}%`, ...(color ? { background: color } : {}) }}
        />
      </div>
      <span class="score-bar__value" data-testid="score-value">
        {value === null ? "–" : String(value)}
      </span>
    </div>
  );
}
