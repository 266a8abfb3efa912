// The application module's root view: title bar, the session header while a session exists, the
// problem input or the conversation with the teacher panel, the status bar, and over them the
// round-extension prompt and the panels. The session itself runs in the core: the window sends
// intents (`session.start`, `session.abort`, `session.reset`, `session.grantExtension`,
// `session.resume`) and draws the live session that reaches it through "session:patch". A session
// opened from the history is shown in the live one's place, read-only, until the user goes back.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { HistoryPanel } from "../history/history_panel";
import type { StoredSessionView } from "../history/history_records";
import { resumeSession } from "../history/resume";
import { StoredSessionStrip } from "../history/stored_session_strip";
import { SummaryPanel } from "../journal/summary_panel";
import { KnowledgeBrowser } from "../knowledge/knowledge_browser";
import { SettingsPanel } from "../settings/settings_panel";
import { AgentColumns } from "./agent_columns";
import type { AgentNames } from "../shell/agent_names";
import { ConnectionBanner } from "./connection_banner";
import { invoke, listen } from "../shell/bridge";
import { ExtensionPrompt, initialExtensionRounds } from "./extension_prompt";
import { HelpPanel } from "./help_panel";
import { attachLiveSession, useCoreValue, useLiveState } from "../shell/live_hooks";
import type { LiveSession, SessionShape } from "../shell/live_session";
import { serviceMissingKey } from "./key_setup";
import { ProblemInput } from "./problem_input";
import { SessionHeader } from "./session_header";
import { SingleAnswerPanel } from "./single_answer_panel";
import { StatusBar } from "./status_bar";
import { TeacherPanel } from "./teacher_panel";
import { TitleBar } from "./title_bar";
import { orchestratorErrorPrefix } from "../shell/texts";
import type { EventName } from "../shell/bridge_contract";

// The menu item "Korrin Help" (F1 where the desktop shows no global menu).
const helpEvent = "menu:help" satisfies EventName;

// Stacking levels of the layers over the window.
const extensionLevel = 500;
const summaryLevel = 600;
const singleAnswerLevel = 600;
const helpLevel = 700;
const settingsLevel = 1000;
const knowledgeLevel = 1000;
const historyLevel = 1000;
// Above every panel: while the core is unreachable nothing underneath works.
const connectionLevel = 2000;

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// The conversation and the teacher panel of one session; its state (the panel height) lives as
// long as that session is shown.
function SessionViews({ session, names, live }: { session: SessionShape; names: AgentNames | null; live: LiveSession }) {
  return (
    <div class="session-views">
      <AgentColumns session={session} names={names} live={live} />
      <TeacherPanel session={session} />
    </div>
  );
}

export function MainWindow() {
  const { live, detach } = useMemo(attachLiveSession, []);
  useEffect(() => detach, [detach]);
  const { session, extensionPending } = useLiveState(live);
  const settings = useCoreValue("settings.get", "settings:changed");
  const names = useCoreValue("profiles.list", "profiles:changed");

  const [settingsOpen, setSettingsOpen] = useState(false);
  const [knowledgeOpen, setKnowledgeOpen] = useState(false);
  const [summaryOpen, setSummaryOpen] = useState(false);
  const [helpOpen, setHelpOpen] = useState(false);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [singleAnswerOpen, setSingleAnswerOpen] = useState(false);
  // While a panel lies over the problem input, no shortcut starts a session under it.
  const panelOpen = useRef(false);
  panelOpen.current = settingsOpen || knowledgeOpen || summaryOpen || helpOpen || historyOpen || singleAnswerOpen;
  // The stored session shown in the live one's place, if any.
  const [stored, setStored] = useState<StoredSessionView | null>(null);
  const [extensionRounds, setExtensionRounds] = useState(initialExtensionRounds);
  const [startFailure, setStartFailure] = useState<string | null>(null);
  // From a submit until its session arrives (or the start is refused) no second start is sent. The
  // ref closes the gap before the disabled button is drawn: two clicks within one frame.
  const [starting, setStarting] = useState(false);
  const startSent = useRef(false);
  const hasSession = session != null;
  useEffect(() => {
    if (!hasSession) return;
    startSent.current = false;
    setStarting(false);
  }, [hasSession]);

  // The application menu's help item opens the help panel, whatever else is open.
  useEffect(() => {
    const subscription = listen(helpEvent, () => {
      setHelpOpen(true);
      void invoke("app.log", { level: "log", message: `${helpEvent} received` });
    });
    return () => void subscription.then((unlisten) => unlisten());
  }, []);
  // F1 opens the help in a browser tab too, where no application menu exists.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "F1") return;
      event.preventDefault();
      setHelpOpen(true);
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  const start = useCallback((problem: string) => {
    if (startSent.current || panelOpen.current) return;
    startSent.current = true;
    setStarting(true);
    setStartFailure(null);
    // The core answers at once and runs the session; everything it does arrives as patches. A
    // refused start leaves the problem input with its text, enabled again, and says why.
    invoke("session.start", { problem }).catch((error: unknown) => {
      console.error(orchestratorErrorPrefix, error);
      void invoke("app.log", { level: "error", message: `${orchestratorErrorPrefix} ${messageOf(error)}` });
      startSent.current = false;
      setStarting(false);
      setStartFailure(messageOf(error));
    });
  }, []);
  const abort = useCallback(() => void invoke("session.abort"), []);
  const reset = useCallback(() => void invoke("session.reset"), []);
  // A refused resume is said in the header until the session changes (its id, or its status).
  const [resume, setResume] = useState<{ running: boolean; failure: string | null }>({ running: false, failure: null });
  const sessionId = session?.id ?? null;
  const sessionStatus = session?.status ?? null;
  useEffect(() => setResume({ running: false, failure: null }), [sessionId, sessionStatus]);
  const resumeLive = useCallback(() => {
    if (sessionId === null) return;
    setResume({ running: true, failure: null });
    void resumeSession(sessionId).then((failure) => setResume({ running: false, failure }));
  }, [sessionId]);
  const leaveStored = useCallback(() => setStored(null), []);
  const openSettings = useCallback(() => setSettingsOpen(true), []);
  const showSingleAnswer = useCallback(() => setSingleAnswerOpen(true), []);
  // The session whose single answer the window shows: the stored one, else the live one.
  const shown = stored ? stored.session : session;
  const missingKeyService = serviceMissingKey(settings);
  // Another session shown closes the single answer of the one before.
  const shownId = shown?.id ?? null;
  useEffect(() => setSingleAnswerOpen(false), [shownId]);
  // The core counts whole rounds: a fraction in the field grants the rounds it would start.
  const answerExtension = useCallback((rounds: number) => void invoke("session.grantExtension", { rounds: Math.ceil(rounds) }), []);

  return (
    <div class="main-window" data-testid="main-window">
      <TitleBar provider={settings?.activeProvider ?? null} />
      {stored ? (
        <StoredSessionStrip view={stored} onBack={leaveStored} onShowSingleAnswer={showSingleAnswer} />
      ) : (
        session && (
          <SessionHeader
            session={session}
            onAbort={abort}
            onReset={reset}
            onOpenSummary={() => setSummaryOpen(true)}
            onResume={resumeLive}
            onShowSingleAnswer={showSingleAnswer}
            resumeFailure={resume.failure}
            resuming={resume.running}
          />
        )
      )}
      <div class="main-window__content">
        {stored ? (
          <SessionViews key={`stored-${stored.id}`} session={stored.session} names={names} live={stored.live} />
        ) : session ? (
          <SessionViews key={session.id} session={session} names={names} live={live} />
        ) : (
          <ProblemInput
            onStart={start}
            starting={starting}
            failure={startFailure}
            missingKey={missingKeyService === null ? null : { service: missingKeyService, onOpenSettings: openSettings }}
          />
        )}
      </div>
      <StatusBar
        session={session}
        onOpenKnowledge={() => setKnowledgeOpen(true)}
        onOpenSettings={() => setSettingsOpen(true)}
        onOpenHelp={() => setHelpOpen(true)}
        onOpenHistory={() => setHistoryOpen(true)}
      />
      <ExtensionPrompt
        session={session}
        pending={extensionPending}
        level={extensionLevel}
        rounds={extensionRounds}
        onRoundsChange={setExtensionRounds}
        onAnswer={answerExtension}
      />
      {summaryOpen && session && <SummaryPanel session={session} level={summaryLevel} onClose={() => setSummaryOpen(false)} />}
      {singleAnswerOpen && shown?.singleAnswer && (
        <SingleAnswerPanel session={shown} level={singleAnswerLevel} onClose={() => setSingleAnswerOpen(false)} />
      )}
      {helpOpen && <HelpPanel level={helpLevel} onClose={() => setHelpOpen(false)} />}
      {settingsOpen && <SettingsPanel level={settingsLevel} onClose={() => setSettingsOpen(false)} />}
      {knowledgeOpen && <KnowledgeBrowser level={knowledgeLevel} onClose={() => setKnowledgeOpen(false)} />}
      {historyOpen && (
        <HistoryPanel
          level={historyLevel}
          onClose={() => setHistoryOpen(false)}
          onOpenSession={(view) => {
            setStored(view);
            setHistoryOpen(false);
          }}
          onDeleted={(id) => setStored((shown) => (shown?.id === id ? null : shown))}
          onResumed={() => {
            setStored(null);
            setHistoryOpen(false);
          }}
        />
      )}
      <ConnectionBanner level={connectionLevel} />
    </div>
  );
}
