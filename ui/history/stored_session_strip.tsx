// The strip above a stored session that the window shows in place of the live one: which session
// it is, how it ended where that needs saying (its error; its comparison with a single answer),
// and the way back to the live view. The stored session only reads: no abort, no new start.

import { Comparison } from "../shell/comparison";
import { fillText } from "../shell/session_labels";
import { errorTemplate } from "../shell/texts";
import { dateTimeText, type StoredSessionView } from "./history_records";
import { backButton, storedStrip } from "./texts";

interface StripProps {
  view: StoredSessionView;
  onBack: () => void;
  onShowSingleAnswer: () => void;
}

export function StoredSessionStrip({ view, onBack, onShowSingleAnswer }: StripProps) {
  const { session } = view;
  return (
    <div class="stored-strip" data-testid="stored-strip">
      <span class="stored-strip__label" data-testid="stored-strip-label">
        {fillText(storedStrip, { date: dateTimeText(view.startedAt) })}
      </span>
      <span class="stored-strip__problem" title={view.session.problem}>
        {view.session.problem}
      </span>
      {session.status === "error" && (
        <span class="session-header__error" title={session.errorMessage} data-testid="stored-error">
          {fillText(errorTemplate, { errorMessage: session.errorMessage ?? "" })}
        </span>
      )}
      {session.status === "done" && <Comparison session={session} onShow={onShowSingleAnswer} />}
      <button type="button" class="header-button header-button--neutral header-button--nowrap" onClick={onBack} data-testid="stored-back">
        {backButton}
      </button>
    </div>
  );
}
