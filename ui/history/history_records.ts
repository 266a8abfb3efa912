// What the core answers about the stored sessions ("history.list", "history.get", "history.export")
// and how an entry reads in the panel.

import { LiveSession, type SessionShape } from "../shell/live_session";
import { terminationLabel } from "../shell/session_labels";
import type { Session } from "../shell/session_types";
import { abortedLabel, dateLocale, errorLabel, runningLabel } from "./texts";
import type { HistoryEntry, HistoryExport } from "../shell/bridge_contract";

export type { HistoryEntry, HistoryExport };

// A stored session as the window shows it: the record in the shape of the live session's views,
// and when it was started.
export interface StoredSessionView {
  id: string;
  startedAt: number;
  session: SessionShape;
  // The views follow a live session's growth; a stored one never grows.
  live: LiveSession;
}

export function storedSessionView(session: Session, startedAt: number): StoredSessionView {
  const snapshot = { seq: 1, op: "snapshot" as const, session, extensionPending: false };
  const live = new LiveSession(() => Promise.resolve(snapshot));
  live.takeSnapshot(snapshot);
  // The snapshot holds a session, so the copy holds its shape.
  return { id: session.id, startedAt, session: live.state.session as SessionShape, live };
}

// Day, month, year and the time to the minute, as "14.3.2025, 09:05".
export function dateTimeText(epochMs: number): string {
  return new Date(epochMs).toLocaleString(dateLocale, {
    day: "numeric",
    month: "numeric",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
  });
}

// How an entry ended, or that it still runs. A session stored as running that no process runs
// any more was cut off, as an abort would have.
export function outcomeLabel(entry: HistoryEntry): string {
  if (entry.status === "error") return errorLabel;
  if (entry.status === "running") return entry.running ? runningLabel : abortedLabel;
  return terminationLabel(entry.terminationReason);
}

// A score is shown for a session that ended by its evaluation; an abort's stored 0 is no score.
export function shownScore(entry: HistoryEntry): number | null {
  if (entry.status !== "done" || entry.terminationReason === "aborted") return null;
  return entry.finalScore;
}

export function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure ?? "");
}
