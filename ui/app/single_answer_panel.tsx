// The single answer beside the debate's solution, both read-only: what the comparison in the
// header scores, to read side by side. It shows the session it is given, live or stored; Escape
// and its "✕" close it.

import type { SessionShape } from "../shell/live_session";
import { PanelOverlay } from "../shell/panel_frame";
import { fillText } from "../shell/session_labels";
import {
  columnScoreTemplate,
  debateSolutionHeading,
  noDebateSolution,
  singleAnswerHeading,
  singleAnswerTitle,
} from "../shell/session_header_texts";
import { closeButton, panelCloseSymbol } from "../shell/texts";

const overlayDim = 0.6;

function scoreLine(score: number | null | undefined): string | null {
  return typeof score === "number" && Number.isFinite(score) ? fillText(columnScoreTemplate, { score: Math.round(score) }) : null;
}

function Column({ heading, score, text, testId }: { heading: string; score: string | null; text: string; testId: string }) {
  return (
    <section class="single-answer__column" data-testid={testId}>
      <div class="single-answer__heading">
        <span>{heading}</span>
        {score !== null && <span class="single-answer__score">{score}</span>}
      </div>
      {/* Focusable, so that the keyboard scrolls a long text. */}
      <div class="single-answer__text" tabIndex={0} data-testid={`${testId}-text`}>
        {text}
      </div>
    </section>
  );
}

export function SingleAnswerPanel({ session, level, onClose }: { session: SessionShape; level: number; onClose: () => void }) {
  const single = session.singleAnswer;
  const solution = typeof session.currentSolution === "string" && session.currentSolution !== "" ? session.currentSolution : noDebateSolution;
  return (
    <PanelOverlay level={level} dim={overlayDim} testId="single-answer-panel" onEscape={onClose}>
      <div class="panel-frame single-answer" role="dialog" aria-modal="true" aria-label={singleAnswerTitle}>
        <div class="panel-header">
          <span class="single-answer__title">{singleAnswerTitle}</span>
          <button type="button" class="panel-close" aria-label={closeButton} onClick={onClose} data-panel-close data-testid="single-answer-close">
            {panelCloseSymbol}
          </button>
        </div>
        <div class="single-answer__body">
          <Column heading={debateSolutionHeading} score={scoreLine(session.finalScore)} text={solution} testId="single-answer-debate" />
          <Column heading={singleAnswerHeading} score={scoreLine(single?.score)} text={single?.text ?? ""} testId="single-answer-single" />
        </div>
      </div>
    </PanelOverlay>
  );
}
