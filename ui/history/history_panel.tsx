// The history panel "Verlauf": every stored session, newest first, with a search; per session
// open (the window shows it read-only), export as Markdown, delete, and resume one that failed or
// was aborted. The core keeps the history in the app-data database, where other processes write
// too; the panel asks again on "history:changed" and every 3 s while it is open. With a team store
// set, a row of one's own can be marked "Nicht teilen", and the view "Team" lists the team's
// shared sessions (team_view.tsx).

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, isDesktop, listen } from "../shell/bridge";
import { askYesNo, saveTextFile } from "../shell/desktop_shell";
import { PanelOverlay, ResizeGrip, useResizablePanel } from "../shell/panel_frame";
import { fillText, scoreColor } from "../shell/session_labels";
import { useTeamStoreSet } from "../shell/team_store";
import { closeButton, panelCloseSymbol } from "../shell/texts";
import {
  dateTimeText,
  type HistoryEntry,
  messageOf,
  outcomeLabel,
  shownScore,
  storedSessionView,
  type StoredSessionView,
} from "./history_records";
import { resumeSession, useResumeModels } from "./resume";
import { TeamList, type TeamSession, teamDeleteText, useTeamSessions } from "./team_view";
import {
  deleteButton,
  deleteQuestion,
  deleteTitle,
  exportButton,
  exportedTemplate,
  failureTemplate,
  markdownFilterName,
  noButton,
  noneFound,
  noneStored,
  notSharedLabel,
  notSharedTitle,
  openButton,
  ownView,
  panelTitle,
  resumeButton,
  resumeWithTemplate,
  scoreTemplate,
  searchPlaceholder,
  teamDeleteTitle,
  teamView,
  unreadableLabel,
  unreadableProblem,
  viewSwitchLabel,
  yesButton,
} from "./texts";

const refreshMs = 3000;
const initialSize = { width: 760, height: 600 };
const minimumSize = { width: 520, height: 360 };
const overlayDim = 0.6;

function warn(what: string, error: unknown): void {
  console.warn(`[History] ${what}:`, messageOf(error));
}

// The entries for the search text: now, on every change the core announces and every 3 s. Of
// answers that cross, the last one asked for wins. Null until the first answer.
function useHistoryEntries(search: string) {
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const asked = useRef(0);
  const wanted = useRef(search);
  wanted.current = search;
  const open = useRef(true);

  const refresh = useCallback(() => {
    const ask = ++asked.current;
    invoke("history.list", { search: wanted.current }).then(
      (answer) => open.current && ask === asked.current && setEntries(answer.entries),
      (error: unknown) => warn("the history could not be read", error),
    );
  }, []);

  useEffect(() => {
    open.current = true;
    const timer = window.setInterval(refresh, refreshMs);
    const subscription = listen("history:changed", refresh);
    return () => {
      open.current = false;
      window.clearInterval(timer);
      void subscription.then((unlisten) => unlisten());
    };
  }, [refresh]);

  useEffect(refresh, [refresh, search]);
  return { entries, refresh };
}

function problemOf(entry: HistoryEntry): string {
  return entry.problem || fillText(unreadableProblem, { id: entry.id });
}

// The question before a delete in a browser tab, which has no dialog of the host: in the row.
function DeleteQuestion({ text, onAnswer }: { text: string; onAnswer: (yes: boolean) => void }) {
  return (
    <div class="history__question" role="alertdialog" data-testid="history-delete-question">
      <span class="history__question-text">{text}</span>
      <button type="button" class="history__action" onClick={() => onAnswer(false)}>
        {noButton}
      </button>
      <button type="button" class="history__action history__action--delete" onClick={() => onAnswer(true)}>
        {yesButton}
      </button>
    </div>
  );
}

interface RowProps {
  entry: HistoryEntry;
  busy: boolean;
  asking: boolean;
  onAnswer: (yes: boolean) => void;
  onOpen: (entry: HistoryEntry) => void;
  onExport: (entry: HistoryEntry) => void;
  onDelete: (entry: HistoryEntry) => void;
  onResume: (entry: HistoryEntry) => void;
  // What a resume would go on with now ("Weiter mit …"), once the core has said it.
  continuesWith: string | undefined;
  // The mark "Nicht teilen" changed (only rows that carry `shared`: a team store is set).
  onShare: (entry: HistoryEntry, share: boolean) => void;
}

function HistoryRow({ entry, busy, asking, onAnswer, onOpen, onExport, onDelete, onResume, continuesWith, onShare }: RowProps) {
  const score = shownScore(entry);
  const problem = problemOf(entry);
  return (
    <div class="history__row" data-testid="history-row" data-session-id={entry.id} data-readable={entry.readable ? "true" : "false"}>
      <div class="history__line">
        <span class="history__problem" title={problem} data-testid="history-problem">
          {problem}
        </span>
        <span class="history__date" data-testid="history-date">
          {dateTimeText(entry.startedAt)}
        </span>
      </div>
      <div class="history__line">
        {entry.readable ? (
          <>
            {score !== null && (
              <span class="history__score" style={{ color: scoreColor(score) }} data-testid="history-score">
                {fillText(scoreTemplate, { score: Math.round(score) })}
              </span>
            )}
            <span class={`history__outcome history__outcome--${entry.status}`} data-testid="history-outcome">
              {outcomeLabel(entry)}
            </span>
          </>
        ) : (
          <span class="history__outcome history__outcome--unreadable" data-testid="history-outcome">
            {unreadableLabel}
          </span>
        )}
        {entry.readable && entry.resumable && continuesWith !== undefined && (
          <span class="history__resume-with" title={continuesWith} data-testid="history-resume-with">
            {continuesWith}
          </span>
        )}
        <span class="history__actions">
          {entry.readable && entry.shared !== undefined && (
            <label class="history__not-shared" title={notSharedTitle} data-testid="history-not-shared">
              <input
                type="checkbox"
                checked={!entry.shared}
                disabled={busy}
                onChange={(event) => onShare(entry, !event.currentTarget.checked)}
              />
              {notSharedLabel}
            </label>
          )}
          {entry.readable && (
            <>
              {entry.resumable && (
                <button
                  type="button"
                  class="history__action history__action--resume"
                  disabled={busy}
                  title={continuesWith}
                  onClick={() => onResume(entry)}
                >
                  {resumeButton}
                </button>
              )}
              <button type="button" class="history__action history__action--open" disabled={busy} onClick={() => onOpen(entry)}>
                {openButton}
              </button>
              <button type="button" class="history__action" disabled={busy} onClick={() => onExport(entry)}>
                {exportButton}
              </button>
            </>
          )}
          <button type="button" class="history__action history__action--delete" disabled={busy || asking} onClick={() => onDelete(entry)}>
            {deleteButton}
          </button>
        </span>
      </div>
      {asking && <DeleteQuestion text={fillText(deleteQuestion, { problem: problemOf(entry) })} onAnswer={onAnswer} />}
    </div>
  );
}

interface HistoryPanelProps {
  level: number;
  onClose: () => void;
  // A stored session to show in the window; the panel closes.
  onOpenSession: (view: StoredSessionView) => void;
  // A session was deleted (the window leaves it if it shows it).
  onDeleted: (id: string) => void;
  // A session was resumed: it is the live session now.
  onResumed: () => void;
}

// What the footer says after an action: done (with the file name), or why it failed.
type Notice = { kind: "done" | "failed"; text: string } | null;

// Saves a transcript where the user chooses; the footer's note, or none when the user cancelled.
async function saveTranscript(markdown: string, fileName: string): Promise<Notice> {
  const saved = await saveTextFile(markdown, {
    title: exportButton,
    defaultPath: fileName,
    filters: [{ name: markdownFilterName, extensions: ["md"] }],
  });
  return saved === null ? null : { kind: "done", text: fillText(exportedTemplate, { fileName: saved.slice(saved.lastIndexOf("/") + 1) }) };
}

export function HistoryPanel({ level, onClose, onOpenSession, onDeleted, onResumed }: HistoryPanelProps) {
  const { size, startResize } = useResizablePanel(initialSize, minimumSize);
  const [search, setSearch] = useState("");
  const { entries, refresh } = useHistoryEntries(search);
  // The session an action waits on; its buttons wait with it.
  const [busyId, setBusyId] = useState<string | null>(null);
  const resumeModels = useResumeModels();
  const continuesWith = resumeModels === null ? undefined : fillText(resumeWithTemplate, { models: resumeModels });
  const [notice, setNotice] = useState<Notice>(null);
  // The session whose delete the page asks about (browser tab only).
  const [asking, setAsking] = useState<string | null>(null);
  const teamStoreSet = useTeamStoreSet();
  const [view, setView] = useState<"own" | "team">("own");
  const inTeam = teamStoreSet && view === "team";

  const act = useCallback(async (entry: { id: string }, action: () => Promise<void>) => {
    setBusyId(entry.id);
    setNotice(null);
    try {
      await action();
    } catch (failure) {
      setNotice({ kind: "failed", text: messageOf(failure) });
    } finally {
      setBusyId(null);
    }
  }, []);

  const open = (entry: HistoryEntry) =>
    void act(entry, async () => {
      const { session } = await invoke("history.get", { id: entry.id });
      onOpenSession(storedSessionView(session, entry.startedAt));
    });

  const exportEntry = (entry: HistoryEntry) =>
    void act(entry, async () => {
      const { markdown, fileName } = await invoke("history.export", { id: entry.id });
      const saved = await saveTranscript(markdown, fileName);
      if (saved !== null) setNotice(saved);
    });

  const deleteEntry = (entry: HistoryEntry) =>
    void act(entry, async () => {
      await invoke("history.delete", { id: entry.id });
      onDeleted(entry.id);
      refresh();
    });

  const remove = (entry: HistoryEntry) => {
    setNotice(null);
    if (!isDesktop()) {
      setAsking(entry.id);
      return;
    }
    askYesNo(fillText(deleteQuestion, { problem: problemOf(entry) }), deleteTitle).then(
      (yes) => yes && deleteEntry(entry),
      (failure: unknown) => setNotice({ kind: "failed", text: messageOf(failure) }),
    );
  };

  const answer = (entry: HistoryEntry, yes: boolean) => {
    setAsking(null);
    if (yes) deleteEntry(entry);
  };

  const share = (entry: HistoryEntry, shared: boolean) =>
    void act(entry, async () => {
      await invoke("team.setShared", { historyId: entry.id, share: shared });
      refresh();
    });

  const resume = (entry: HistoryEntry) =>
    void act(entry, async () => {
      const failure = await resumeSession(entry.id);
      if (failure !== null) throw new Error(failure);
      onResumed();
    });

  return (
    <PanelOverlay level={level} dim={overlayDim} testId="history-panel" onEscape={onClose}>
      <div
        class="panel-frame history"
        role="dialog"
        aria-modal="true"
        aria-label={panelTitle}
        style={{ width: `${size.width}px`, height: `${size.height}px` }}
      >
        <div class="panel-header">
          <span class="history__title">{panelTitle}</span>
          {teamStoreSet && (
            <div class="history__views" role="group" aria-label={viewSwitchLabel} data-testid="history-views">
              {(["own", "team"] as const).map((each) => (
                <button
                  type="button"
                  key={each}
                  class={`history__view${each === view ? " history__view--selected" : ""}`}
                  aria-pressed={each === view}
                  onClick={() => {
                    setAsking(null);
                    setNotice(null);
                    setView(each);
                  }}
                  data-testid={`history-view-${each}`}
                >
                  {each === "own" ? ownView : teamView}
                </button>
              ))}
            </div>
          )}
          <input
            type="text"
            class="panel-search history__search"
            placeholder={searchPlaceholder}
            value={search}
            onInput={(event) => setSearch(event.currentTarget.value)}
            data-testid="history-search"
          />
          <button type="button" class="panel-close" aria-label={closeButton} onClick={onClose} data-testid="history-close" data-panel-close>
            {panelCloseSymbol}
          </button>
        </div>
        {inTeam ? (
          <TeamBody search={search} act={act} busyId={busyId} asking={asking} setAsking={setAsking} onOpenSession={onOpenSession} onNotice={setNotice} />
        ) : (
          <div class="history__body" data-testid="history-list">
            {entries !== null && entries.length === 0 && (
              <div class="history__empty" data-testid="history-empty">
                {search !== "" ? noneFound : noneStored}
              </div>
            )}
            {entries?.map((entry) => (
              <HistoryRow
                key={entry.id}
                entry={entry}
                busy={busyId === entry.id}
                asking={asking === entry.id}
                onAnswer={(yes) => answer(entry, yes)}
                onOpen={open}
                onExport={exportEntry}
                onDelete={remove}
                onResume={resume}
                continuesWith={continuesWith}
                onShare={share}
              />
            ))}
          </div>
        )}
        {notice && (
          <div class={`history__notice history__notice--${notice.kind}`} data-testid="history-notice">
            {notice.kind === "failed" ? fillText(failureTemplate, { message: notice.text }) : notice.text}
          </div>
        )}
        <ResizeGrip onMouseDown={startResize} />
      </div>
    </PanelOverlay>
  );
}

interface TeamBodyProps {
  search: string;
  act: (entry: { id: string }, action: () => Promise<void>) => Promise<void>;
  busyId: string | null;
  asking: string | null;
  setAsking: (id: string | null) => void;
  onOpenSession: (view: StoredSessionView) => void;
  onNotice: (notice: Notice) => void;
}

// The Team view's list and its actions, with the panel's busy row, question and notice.
function TeamBody({ search, act, busyId, asking, setAsking, onOpenSession, onNotice }: TeamBodyProps) {
  const { sessions, failure, refresh } = useTeamSessions();

  const transcriptOf = async (session: TeamSession) => {
    const transcript = await invoke("team.transcript", { id: session.id });
    if (transcript === null) throw new Error(unreadableLabel);
    return transcript;
  };

  const open = (session: TeamSession) =>
    void act(session, async () => {
      const { record } = await transcriptOf(session);
      if (record === null) throw new Error(unreadableLabel);
      onOpenSession(storedSessionView(record, session.startedAt));
    });

  const exportSession = (session: TeamSession) =>
    void act(session, async () => {
      const { markdown, fileName } = await transcriptOf(session);
      const saved = await saveTranscript(markdown, fileName);
      if (saved !== null) onNotice(saved);
    });

  const deleteShared = (session: TeamSession) =>
    void act(session, async () => {
      await invoke("team.delete", { id: session.id });
      refresh();
    });

  const remove = (session: TeamSession) => {
    onNotice(null);
    if (!isDesktop()) {
      setAsking(session.id);
      return;
    }
    askYesNo(teamDeleteText(session), teamDeleteTitle).then(
      (yes) => yes && deleteShared(session),
      (error: unknown) => onNotice({ kind: "failed", text: messageOf(error) }),
    );
  };

  const asked = sessions?.find((session) => session.id === asking);
  const question = asked && (
    <DeleteQuestion
      text={teamDeleteText(asked)}
      onAnswer={(yes) => {
        setAsking(null);
        if (yes) deleteShared(asked);
      }}
    />
  );

  return (
    <div class="history__body" data-testid="team-list">
      <TeamList
        sessions={sessions}
        failure={failure}
        search={search}
        busyId={busyId}
        askingId={asking}
        question={question}
        onOpen={open}
        onExport={exportSession}
        onDelete={remove}
      />
    </div>
  );
}
