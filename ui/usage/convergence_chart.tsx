// The cluster entropy after every round, one small line chart per cycle: x the round, y the
// entropy from 0 to the larger of 1 and the highest value, the threshold as a dashed line with its
// value, converged rounds in green and the round after which the inner loop stopped ringed. Plain
// SVG in the palette's colours; nothing is drawn while there is no point.

import { fillText } from "../shell/session_labels";
import type { ConvergencePoint } from "../shell/session_types";
import {
  chartTooltip,
  claimsSuffixTemplate,
  convergedSuffix,
  convergenceCaption,
  cycleChartTemplate,
  loopEndedSuffix,
  numberLocale,
  pointNoEntropyTemplate,
  pointTemplate,
  thresholdTemplate,
} from "./texts";

const width = 168;
const height = 78;
const margin = { left: 6, right: 34, top: 8, bottom: 16 };
const plotWidth = width - margin.left - margin.right;
const plotHeight = height - margin.top - margin.bottom;
// More rounds than this get only the first and the last number under the axis.
const maxRoundLabels = 8;

const entropyFormat = new Intl.NumberFormat(numberLocale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });

export function formatEntropy(value: number): string {
  return entropyFormat.format(value);
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// The points of each cycle, by round; a later point of the same round replaces an earlier one.
export function pointsByCycle(points: readonly ConvergencePoint[] | undefined): { cycle: number; points: ConvergencePoint[] }[] {
  if (!Array.isArray(points)) return [];
  const cycles = new Map<number, Map<number, ConvergencePoint>>();
  for (const point of points) {
    if (!point || !finite(point.cycle) || !finite(point.round)) continue;
    const rounds = cycles.get(point.cycle) ?? new Map<number, ConvergencePoint>();
    rounds.set(point.round, point);
    cycles.set(point.cycle, rounds);
  }
  return [...cycles.entries()]
    .sort(([a], [b]) => a - b)
    .map(([cycle, rounds]) => ({ cycle, points: [...rounds.values()].sort((a, b) => a.round - b.round) }));
}

export function pointTitle(point: ConvergencePoint): string {
  const round = point.round + 1;
  let title = finite(point.entropy)
    ? fillText(pointTemplate, { round, entropy: formatEntropy(point.entropy) })
    : fillText(pointNoEntropyTemplate, { round });
  if (finite(point.claimCount)) title += fillText(claimsSuffixTemplate, { count: point.claimCount });
  if (point.converged) title += convergedSuffix;
  if (point.loopEnded) title += loopEndedSuffix;
  return title;
}

function CycleChart({ cycle, points }: { cycle: number; points: ConvergencePoint[] }) {
  const values = points.map((point) => point.entropy).filter(finite);
  const threshold = [...points].reverse().find((point) => finite(point.threshold))?.threshold ?? null;
  const top = Math.max(1, ...values, threshold ?? 0);
  // The rounds span the x axis from the first to the last; a single round stands in the middle.
  const first = points[0].round;
  const last = points[points.length - 1].round;
  const x = (round: number) => margin.left + (last === first ? plotWidth / 2 : ((round - first) / (last - first)) * plotWidth);
  const y = (value: number) => margin.top + plotHeight - (Math.max(0, value) / top) * plotHeight;
  const baseline = margin.top + plotHeight;
  // The line joins neighbouring points with an entropy; a round without one leaves a gap.
  const segments: string[] = [];
  let path = "";
  for (const point of points) {
    if (!finite(point.entropy)) {
      if (path) segments.push(path);
      path = "";
      continue;
    }
    path += `${path ? "L" : "M"}${x(point.round).toFixed(1)},${y(point.entropy).toFixed(1)}`;
  }
  if (path) segments.push(path);
  const cycleLabel = fillText(cycleChartTemplate, { cycle: cycle + 1 });
  return (
    <figure class="convergence-chart" data-testid="convergence-chart" data-cycle={cycle}>
      <svg width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label={`${convergenceCaption} ${cycleLabel}`}>
        <line class="convergence-chart__axis" x1={margin.left} y1={baseline} x2={margin.left + plotWidth} y2={baseline} />
        {threshold !== null && (
          <g data-testid="convergence-threshold" data-threshold={threshold}>
            <title>{fillText(thresholdTemplate, { threshold: formatEntropy(threshold) })}</title>
            <line class="convergence-chart__threshold" x1={margin.left} y1={y(threshold)} x2={margin.left + plotWidth} y2={y(threshold)} />
            <text class="convergence-chart__threshold-label" x={margin.left + plotWidth + 4} y={y(threshold) + 3}>
              {formatEntropy(threshold)}
            </text>
          </g>
        )}
        {segments.map((d) => (
          <path key={d} class="convergence-chart__line" d={d} />
        ))}
        {points.map((point) => {
          const cx = x(point.round);
          const has = finite(point.entropy);
          const cy = has ? y(point.entropy as number) : baseline;
          const kind = !has ? "none" : point.converged ? "converged" : "open";
          return (
            <g
              key={point.round}
              class="convergence-chart__point"
              data-testid="convergence-point"
              data-round={point.round}
              data-kind={kind}
              data-loop-ended={point.loopEnded ? "true" : "false"}
            >
              <title>{pointTitle(point)}</title>
              {point.loopEnded && (
                <>
                  <line class="convergence-chart__stop" x1={cx} y1={margin.top} x2={cx} y2={baseline} />
                  <circle class="convergence-chart__ring" cx={cx} cy={cy} r={6} data-testid="convergence-loop-end" />
                </>
              )}
              <circle class={`convergence-chart__dot convergence-chart__dot--${kind}`} cx={cx} cy={cy} r={3} />
              {/* A wider invisible target, so the tooltip is easy to reach. */}
              <circle class="convergence-chart__hit" cx={cx} cy={cy} r={8} />
            </g>
          );
        })}
        {points
          .filter((_, index) => points.length <= maxRoundLabels || index === 0 || index === points.length - 1)
          .map((point) => (
            <text key={point.round} class="convergence-chart__round" x={x(point.round)} y={height - 4}>
              {point.round + 1}
            </text>
          ))}
      </svg>
      <figcaption class="convergence-chart__caption">{cycleLabel}</figcaption>
    </figure>
  );
}

export function ConvergenceCharts({ points }: { points: readonly ConvergencePoint[] | undefined }) {
  const cycles = pointsByCycle(points);
  if (cycles.length === 0) return null;
  return (
    <div class="convergence" data-testid="convergence" title={chartTooltip}>
      <div class="convergence__caption">{convergenceCaption}</div>
      <div class="convergence__charts">
        {cycles.map(({ cycle, points }) => (
          <CycleChart key={cycle} cycle={cycle} points={points} />
        ))}
      </div>
    </div>
  );
}
