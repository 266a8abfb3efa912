// The row above the conversation while a session exists: the problem and, by the session's
// status, abort, or the score with summary and new session, or the error with a restart. A
// session that failed or was aborted can also be resumed; a finished one compared with a single
// answer shows both scores.

import type { SessionShape } from "../shell/live_session";
import { fillText } from "../shell/session_labels";
import { useResumeModels } from "../history/resume";
import { Comparison, roundedScore } from "../shell/comparison";
import {
  budgetReached,
  resumeButton,
  resumeFailedTemplate,
  resumeWithTemplate,
} from "../shell/session_header_texts";
import { abortButton, errorTemplate, newButton, restartButton, scoreTemplate, summaryButton } from "../shell/texts";

interface SessionHeaderProps {
  session: SessionShape;
  onAbort: () => void;
  onReset: () => void;
  onOpenSummary: () => void;
  onResume: () => void;
  // Shows the single answer's text beside the debate's solution.
  onShowSingleAnswer: () => void;
  // Why the last resume was refused, until the session changes.
  resumeFailure: string | null;
  resuming: boolean;
}

// The header shows at most this many UTF-16 code units of the problem.
const problemShown = 80;

// "Fortsetzen", with the services and models the run would go on with named before it starts.
function ResumeButton({ onResume, resuming }: { onResume: () => void; resuming: boolean }) {
  const models = useResumeModels();
  const continuesWith = models === null ? undefined : fillText(resumeWithTemplate, { models });
  return (
    <>
      {continuesWith !== undefined && (
        <span class="session-header__resume-with" data-testid="session-resume-with" title={continuesWith}>
          {continuesWith}
        </span>
      )}
      <button
        type="button"
        class="header-button header-button--blue header-button--nowrap"
        disabled={resuming}
        onClick={onResume}
        title={continuesWith}
        data-testid="session-resume"
      >
        {resumeButton}
      </button>
    </>
  );
}

export function SessionHeader({
  session,
  onAbort,
  onReset,
  onOpenSummary,
  onResume,
  onShowSingleAnswer,
  resumeFailure,
  resuming,
}: SessionHeaderProps) {
  const resumable = session.status === "error" || (session.status === "done" && session.terminationReason === "aborted");
  return (
    <div class="session-header" data-testid="session-header">
      <div class="session-header__problem" data-testid="session-problem">
        {session.problem.slice(0, problemShown)}
      </div>
      {session.budgetReached === true && (
        <span class="session-header__note" data-testid="session-budget">
          {budgetReached}
        </span>
      )}
      {resumable && resumeFailure !== null && (
        <span class="session-header__error" data-testid="session-resume-failure" title={resumeFailure}>
          {fillText(resumeFailedTemplate, { message: resumeFailure })}
        </span>
      )}
      {session.status === "running" && (
        <button type="button" class="header-button header-button--red" onClick={onAbort}>
          {abortButton}
        </button>
      )}
      {session.status === "done" && (
        <>
          <span class="session-header__score" data-testid="session-score">
            {fillText(scoreTemplate, { score: roundedScore(session.finalScore) })}
          </span>
          <Comparison session={session} onShow={onShowSingleAnswer} />
          {resumable && <ResumeButton onResume={onResume} resuming={resuming} />}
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
          <ResumeButton onResume={onResume} resuming={resuming} />
          <button type="button" class="header-button header-button--red header-button--nowrap" onClick={onReset}>
            {restartButton}
          </button>
        </>
      )}
    </div>
  );
}
