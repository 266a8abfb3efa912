// The history's Team view, shown only with a team store set: the sessions the team shared, newest
// first, each opened read-only in the window as a stored session of one's own is, exported as
// Markdown, and one's own deleted for every member (after a question). The core asks the server
// when the view opens and after every change here.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import { fillText, scoreColor } from "../shell/session_labels";
import type { TeamSession } from "../shell/bridge_contract";
import { dateTimeText, messageOf } from "./history_records";
import {
  deleteButton,
  exportButton,
  noneFound,
  openButton,
  scoreTemplate,
  teamDeleteQuestion,
  teamLoading,
  teamNoneShared,
  teamSharedBy,
} from "./texts";

export type { TeamSession };

// The team's sessions: asked when the view opens and on `refresh`; null until the first answer.
// A failure (a server away) is shown instead of the list.
export function useTeamSessions() {
  const [sessions, setSessions] = useState<TeamSession[] | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const asked = useRef(0);
  const open = useRef(true);
  const refresh = useCallback(() => {
    const ask = ++asked.current;
    invoke("team.sessions").then(
      (answer) => {
        if (!open.current || ask !== asked.current) return;
        setSessions(answer.sessions);
        setFailure(null);
      },
      (error: unknown) => open.current && ask === asked.current && setFailure(messageOf(error)),
    );
  }, []);
  useEffect(() => {
    open.current = true;
    refresh();
    return () => {
      open.current = false;
    };
  }, [refresh]);
  return { sessions, failure, refresh };
}

export function teamDeleteText(session: TeamSession): string {
  return fillText(teamDeleteQuestion, { problem: session.problem });
}

interface TeamRowProps {
  session: TeamSession;
  busy: boolean;
  // The question before a delete, drawn in the row (browser tab); none while not asked.
  question: preact.ComponentChildren;
  onOpen: (session: TeamSession) => void;
  onExport: (session: TeamSession) => void;
  onDelete: (session: TeamSession) => void;
}

function TeamRow({ session, busy, question, onOpen, onExport, onDelete }: TeamRowProps) {
  const score = Number.isFinite(session.finalScore) ? session.finalScore : null;
  return (
    <div class="history__row" data-testid="team-row" data-session-id={session.id}>
      <div class="history__line">
        <span class="history__problem" title={session.problem} data-testid="team-problem">
          {session.problem}
        </span>
        <span class="history__date">{dateTimeText(session.createdAt)}</span>
      </div>
      <div class="history__line">
        {score !== null && (
          <span class="history__score" style={{ color: scoreColor(score) }}>
            {fillText(scoreTemplate, { score: Math.round(score) })}
          </span>
        )}
        <span class="history__author" title={session.author} data-testid="team-author">
          {fillText(teamSharedBy, { displayName: session.displayName || session.author })}
        </span>
        <span class="history__actions">
          {session.hasTranscript && (
            <>
              <button type="button" class="history__action history__action--open" disabled={busy} onClick={() => onOpen(session)}>
                {openButton}
              </button>
              <button type="button" class="history__action" disabled={busy} onClick={() => onExport(session)}>
                {exportButton}
              </button>
            </>
          )}
          {session.mine && (
            <button type="button" class="history__action history__action--delete" disabled={busy} onClick={() => onDelete(session)}>
              {deleteButton}
            </button>
          )}
        </span>
      </div>
      {question}
    </div>
  );
}

interface TeamListProps {
  sessions: TeamSession[] | null;
  failure: string | null;
  search: string;
  busyId: string | null;
  // The row whose question is open, and the question drawn into it.
  askingId: string | null;
  question: preact.ComponentChildren;
  onOpen: (session: TeamSession) => void;
  onExport: (session: TeamSession) => void;
  onDelete: (session: TeamSession) => void;
}

// The list with the search laid over it as the own history's search reads: the problem contains
// the text, in any case.
export function TeamList({ sessions, failure, search, busyId, askingId, question, onOpen, onExport, onDelete }: TeamListProps) {
  if (failure !== null && sessions === null)
    return (
      <div class="history__empty" data-testid="team-failure">
        {failure}
      </div>
    );
  if (sessions === null) return <div class="history__empty">{teamLoading}</div>;
  const wanted = search.trim().toLowerCase();
  const shown = wanted === "" ? sessions : sessions.filter((session) => session.problem.toLowerCase().includes(wanted));
  if (shown.length === 0)
    return (
      <div class="history__empty" data-testid="team-empty">
        {search.trim() !== "" ? noneFound : teamNoneShared}
      </div>
    );
  return (
    <>
      {shown.map((session) => (
        <TeamRow
          key={session.id}
          session={session}
          busy={busyId === session.id}
          question={askingId === session.id ? question : null}
          onOpen={onOpen}
          onExport={onExport}
          onDelete={onDelete}
        />
      ))}
    </>
  );
}
