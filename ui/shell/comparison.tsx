// Both scores of a session compared with a single answer: in the live session's header and in a
// stored session's strip.

import type { SessionShape } from "./live_session";
import { fillText } from "./session_labels";
import { comparisonTemplate, singleAnswerButton, singleAnswerFailed } from "./session_header_texts";

// A score as the header rounds it; one that is not a number (null in JSON) shows as NaN.
export function roundedScore(score: number | null | undefined): number {
  return Math.round(score ?? Number.NaN);
}

// Both scores once the single answer is evaluated, with the way to its text, or why it failed;
// nothing while it runs. A stored session's strip shows it too.
export function Comparison({ session, onShow }: { session: SessionShape; onShow: () => void }) {
  const single = session.singleAnswer;
  if (!single) return null;
  if (single.status === "error")
    return (
      <span class="session-header__comparison session-header__comparison--failed" data-testid="session-comparison" title={single.errorMessage}>
        {/* The core keeps the whole text ("Einzelantwort fehlgeschlagen: …"). */}
        {single.errorMessage || fillText(singleAnswerFailed, { message: "" })}
      </span>
    );
  if (single.status !== "done" || single.score === undefined) return null;
  return (
    <>
      <span class="session-header__comparison" data-testid="session-comparison">
        {fillText(comparisonTemplate, { debate: roundedScore(session.finalScore), single: roundedScore(single.score) })}
      </span>
      {typeof single.text === "string" && single.text !== "" && (
        <button type="button" class="header-button header-button--neutral header-button--nowrap" onClick={onShow} data-testid="single-answer-show">
          {singleAnswerButton}
        </button>
      )}
    </>
  );
}
