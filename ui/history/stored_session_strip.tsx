// The strip above a stored session that the window shows in place of the live one: which session
// it is, and the way back to the live view. The stored session only reads: no abort, no new start.

import { fillText } from "../shell/session_labels";
import { dateTimeText, type StoredSessionView } from "./history_records";
import { backButton, storedStrip } from "./texts";

export function StoredSessionStrip({ view, onBack }: { view: StoredSessionView; onBack: () => void }) {
  return (
    <div class="stored-strip" data-testid="stored-strip">
      <span class="stored-strip__label" data-testid="stored-strip-label">
        {fillText(storedStrip, { date: dateTimeText(view.startedAt) })}
      </span>
      <span class="stored-strip__problem" title={view.session.problem}>
        {view.session.problem}
      </span>
      <button type="button" class="header-button header-button--neutral header-button--nowrap" onClick={onBack} data-testid="stored-back">
        {backButton}
      </button>
    </div>
  );
}
