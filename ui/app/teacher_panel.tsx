// The teacher's latest evaluation under the conversation: total score, the five dimensions,
// the verdict, the feedback and up to four missing aspects, and beside them the convergence of the
// cycles so far. Its height follows drags of its grip. A record with missing or oddly typed
// members is drawn with what it has.

import { useEffect, useRef, useState } from "preact/hooks";
import { ConvergenceCharts, pointsByCycle } from "../usage/convergence_chart";
import { CheckIcon, RepeatIcon } from "../shell/icons";
import type { SessionShape } from "../shell/live_session";
import { ScoreBar } from "./score_bar";
import type { TeacherFeedback } from "../shell/session_types";
import { approved as approvedText, dimensions, gripTooltip, iterationNeeded, scoreCaption, teacherWaiting } from "../shell/texts";

export const initialPanelHeight = 130;
export const minPanelHeight = 80;
export const maxPanelHeight = 420;

// The breakdown as a record of values, or none when the teacher gave no object.
function breakdownOf(feedback: TeacherFeedback): Record<string, unknown> {
  const breakdown = feedback.breakdown;
  return breakdown !== null && typeof breakdown === "object" && !Array.isArray(breakdown) ? (breakdown as Record<string, unknown>) : {};
}

function asText(value: unknown): string {
  if (value === undefined || value === null) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

// The first four missing aspects; a value that is not a list has none.
function aspectsOf(feedback: TeacherFeedback): string[] {
  return Array.isArray(feedback.missingAspects) ? feedback.missingAspects.slice(0, 4).map(asText) : [];
}

// Pressing the grip starts a drag; moving anywhere in the window resizes, releasing anywhere ends.
function useResizeDrag(height: number, setHeight: (height: number) => void) {
  const drag = useRef<{ startY: number; startHeight: number } | null>(null);
  useEffect(() => {
    const move = (event: MouseEvent) => {
      if (!drag.current) return;
      const next = drag.current.startHeight + (drag.current.startY - event.clientY);
      setHeight(Math.max(minPanelHeight, Math.min(maxPanelHeight, next)));
    };
    const end = () => {
      if (!drag.current) return;
      drag.current = null;
      document.body.style.userSelect = "";
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", end);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", end);
      end();
    };
  }, [setHeight]);
  return (event: MouseEvent) => {
    event.preventDefault();
    drag.current = { startY: event.clientY, startHeight: height };
    document.body.style.userSelect = "none";
  };
}

function Verdict({ feedback }: { feedback: TeacherFeedback }) {
  // What counts as approval is the core's call; the record says it as a boolean.
  const isApproved = feedback.approved === true;
  const aspects = aspectsOf(feedback);
  return (
    <div class="teacher-panel__verdict">
      <div class={isApproved ? "verdict verdict--approved" : "verdict verdict--iterate"} data-testid="verdict">
        {isApproved ? <CheckIcon size={12} /> : <RepeatIcon size={12} />}
        <span>{isApproved ? approvedText : iterationNeeded}</span>
      </div>
      <div class="teacher-panel__feedback" data-testid="teacher-feedback">
        {asText(feedback.feedbackText)}
      </div>
      {aspects.length > 0 && (
        <div class="teacher-panel__chips">
          {aspects.map((aspect, index) => (
            <span class="chip" key={index} data-testid="aspect-chip">
              {aspect}
            </span>
          ))}
        </div>
      )}
    </div>
  );
}

export function TeacherPanel({ session }: { session: SessionShape }) {
  const [height, setHeight] = useState(initialPanelHeight);
  const startDrag = useResizeDrag(height, setHeight);
  const feedbacks = session.teacherFeedbacks;

  if (feedbacks.length === 0) {
    // Before the first evaluation the strip says that the teacher waits, with the rounds' chart
    // once there is one; a session that ended before it keeps just the chart.
    const charted = pointsByCycle(session.convergence).length > 0;
    const running = session.status === "running";
    if (!running && !charted) return null;
    return (
      <div class={charted ? "teacher-strip teacher-strip--charted" : "teacher-strip"}>
        <div class="teacher-strip__grip" data-testid="teacher-grip" onMouseDown={startDrag}>
          <span class="grip-bar" />
        </div>
        <div class="teacher-strip__row">
          {running && (
            <div class="teacher-strip__text" data-testid="teacher-waiting">
              {teacherWaiting}
            </div>
          )}
          <ConvergenceCharts points={session.convergence} />
        </div>
      </div>
    );
  }

  const feedback = feedbacks[feedbacks.length - 1] ?? {};
  const breakdown = breakdownOf(feedback);
  return (
    <div class="teacher-panel" data-testid="teacher-panel" style={{ height: `${height}px` }}>
      <div class="teacher-panel__grip" title={gripTooltip} data-testid="teacher-grip" onMouseDown={startDrag}>
        <span class="grip-bar" />
      </div>
      <div class="teacher-panel__content">
        <div class="teacher-panel__total" data-testid="teacher-total">
          <div class="teacher-panel__caption">{scoreCaption}</div>
          <ScoreBar score={feedback.score} max={100} />
        </div>
        <div class="teacher-panel__dimensions" data-testid="teacher-dimensions">
          {dimensions.map((dimension) => (
            <ScoreBar key={dimension.key} score={breakdown[dimension.key]} max={20} label={dimension.label} />
          ))}
        </div>
        <Verdict feedback={feedback} />
        <ConvergenceCharts points={session.convergence} />
      </div>
    </div>
  );
}
