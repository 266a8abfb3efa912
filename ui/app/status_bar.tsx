// The bar at the bottom: the session's counters and status, its tokens and cost so far, and the
// buttons of the history, the knowledge base browser, the settings and the help (the window shows
// no menu bar on most desktops, so the help has a button of its own besides the menu item and F1).

import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
// The history button is named as the panel it opens.
import { panelTitle as historyTooltip, writeFailedNote } from "../history/texts";
import { UsageStatus } from "../usage/usage_status";
import { listen } from "../shell/bridge";
import { ClockIcon, GearIcon, HelpIcon, LightBulbIcon } from "../shell/icons";
import type { SessionShape } from "../shell/live_session";
import { fillTemplate, fillText, statusLabel } from "../shell/session_labels";
import {
  claimsTemplate,
  cycleTemplate,
  cycleUnknown,
  extractionFallbackTemplate,
  helpTooltip,
  knowledgeTooltip,
  ready,
  roundTemplate,
  settingsTooltip,
  statusSeparator,
} from "../shell/texts";

function IconButton({ label, onClick, children }: { label: string; onClick: () => void; children: ComponentChildren }) {
  return (
    <button type="button" class="icon-button" title={label} aria-label={label} onClick={onClick}>
      {children}
    </button>
  );
}

export function StatusLabel({ status }: { status: string }) {
  const label = statusLabel(status);
  return (
    <span class={`status-label status-label--${label.tone}`} data-testid="status-label">
      {label.text}
    </span>
  );
}

function Counters({ session }: { session: SessionShape }) {
  const cycle = session.currentCycle + 1;
  const separator = <span class="status-bar__separator">{statusSeparator}</span>;
  return (
    <>
      <span class="status-bar__cycle" data-testid="status-cycle">
        {fillTemplate<ComponentChildren>(cycleTemplate, {
          n: <b>{cycle}</b>,
          m: session.teacherFeedbacks.length > 0 ? cycle : cycleUnknown,
        })}
      </span>
      {separator}
      <span data-testid="status-round">{fillTemplate<ComponentChildren>(roundTemplate, { r: <b>{session.currentRound + 1}</b> })}</span>
      {separator}
      <span data-testid="status-claims">{fillTemplate<ComponentChildren>(claimsTemplate, { count: <b>{session.argumentCount}</b> })}</span>
      {separator}
      <StatusLabel status={session.status} />
      <UsageStatus usage={session.usage} models={session.models} />
    </>
  );
}

// Claims that came from splitting sentences rather than from the model: said once, with the
// core's reason in the tooltip.
function ExtractionFallbackNote({ session }: { session: SessionShape }) {
  const count = session.extractionFallbacks;
  if (typeof count !== "number" || !(count > 0)) return null;
  return (
    <span class="status-bar__warning" title={session.extractionFallbackReason || undefined} data-testid="extraction-fallback">
      {fillText(extractionFallbackTemplate, { count })}
    </span>
  );
}

// The core's word that the history could not store the session shown; a new session clears it.
function HistoryWarning({ sessionId }: { sessionId: string | null }) {
  const [failure, setFailure] = useState<{ message: string; sessionId: string | null } | null>(null);
  useEffect(() => {
    const subscription = listen("history:writeFailed", (payload) =>
      setFailure({ message: payload.message, sessionId }),
    );
    return () => void subscription.then((unlisten) => unlisten());
  }, [sessionId]);
  if (!failure || failure.sessionId !== sessionId) return null;
  return (
    <span class="status-bar__warning" title={failure.message} data-testid="history-write-failed">
      {writeFailedNote}
    </span>
  );
}

interface StatusBarProps {
  session: SessionShape | null;
  onOpenKnowledge: () => void;
  onOpenSettings: () => void;
  onOpenHelp: () => void;
  // The history panel; without it the bar has no history button.
  onOpenHistory?: () => void;
}

export function StatusBar({ session, onOpenKnowledge, onOpenSettings, onOpenHelp, onOpenHistory }: StatusBarProps) {
  return (
    <div class="status-bar" data-testid="status-bar">
      {session ? <Counters session={session} /> : <span data-testid="status-ready">{ready}</span>}
      {session && <ExtractionFallbackNote session={session} />}
      <HistoryWarning sessionId={session ? session.id : null} />
      <span class="status-bar__gap" />
      {onOpenHistory && (
        <IconButton label={historyTooltip} onClick={onOpenHistory}>
          <ClockIcon size={16} />
        </IconButton>
      )}
      <IconButton label={knowledgeTooltip} onClick={onOpenKnowledge}>
        <LightBulbIcon size={16} />
      </IconButton>
      <IconButton label={settingsTooltip} onClick={onOpenSettings}>
        <GearIcon size={18} />
      </IconButton>
      <IconButton label={helpTooltip} onClick={onOpenHelp}>
        <HelpIcon size={16} />
      </IconButton>
    </div>
  );
}
