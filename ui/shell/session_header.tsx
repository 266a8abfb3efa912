// The row above the conversation while a session exists: the problem and, by the session's
// status, abort, or the score with summary and new session, or the error with a restart.

import type { SessionShape } from "./live_session";
import { fillText } from "./session_labels";
import { abortButton, errorTemplate, newButton, restartButton, scoreTemplate, summaryButton } from "./texts";

interface SessionHeaderProps {
  session: SessionShape;
  onAbort: () => void;
  onReset: () => void;
  onOpenSummary: () => void;
}

// The header shows at most this many UTF-16 code units of the problem.
const problemShown = 80;

export function SessionHeader({ session, onAbort, onReset, onOpenSummary }: SessionHeaderProps) {
  return (
    <div class="session-header" data-testid="session-header">
      <div class="session-header__problem" data-testid="session-problem">
        {session.problem.slice(0, problemShown)}
      </div>
      {session.status === "running" && (
        <button type="button" class="header-button header-button--red" onClick={onAbort}>
          {abortButton}
        </button>
      )}
      {session.status === "done" && (
        <>
          <span class="session-header__score" data-testid="session-score">
            {/* A score that is not a number (null in JSON) shows as NaN, as the number itself would. */}
            {fillText(scoreTemplate, { score: Math.round(session.finalScore ?? Number.NaN) })}
          </span>
          <button type="button" class="header-button header-button--blue" onClick={onOpenSummary}>
            {summaryButton}
          </button>
          <button type="button" class="header-button header-button--neutral" onClick={onReset}>
            {newButton}
          </button>
        </>
      )}
      {session.status === "error" && (
        <>
          <span class="session-header__error" data-testid="session-error">
            {fillText(errorTemplate, { errorMessage: session.errorMessage ?? "" })}
          </span>
          <button type="button" class="header-button header-button--red header-button--nowrap" onClick={onReset}>
            {restartButton}
          </button>
        </>
      )}
    </div>
  );
}
