// The knowledge base browser: statistics, the best sessions, every session and its claims. It only
// reads. The core holds the knowledge base and takes in what other processes stored before each
// answer; the panel asks again every 3 s while it is open, so a session stored meanwhile (by this
// window or by `korrin ask` beside it) shows up without reopening.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import { PanelOverlay, ResizeGrip, useResizablePanel } from "../shell/panel_frame";
import { useTeamStoreSet } from "../shell/team_store";
import { closeButton, panelCloseSymbol } from "../shell/texts";
import { type ClaimFilter, KnowledgeDetail } from "./knowledge_detail";
import { KnowledgeOverview } from "./knowledge_overview";
import { emptyStats, type KnowledgeScope, type KnowledgeStats, type SessionDetail } from "./knowledge_records";
import { backButton, detailTitle, loadingLabel, overviewTitle } from "./texts";

const refreshMs = 3000;
const initialSize = { width: 720, height: 620 };
const minimumSize = { width: 500, height: 400 };
const overlayDim = 0.6;

function warn(what: string, error: unknown): void {
  console.warn(`[Knowledge] ${what}:`, error instanceof Error ? error.message : error);
}

// The statistics for the search text and, in the detail view, the shown session, read now, after
// the load that opening starts, and every 3 s. Of answers that cross, the last one asked for wins.
// `loaded` waits for the first statistics asked after that load: figures read before it may still
// be the empty ones of a knowledge base not read yet, which would say "nothing stored".
// `scope` is given only with a team store set: without one the core is asked as it always was.
function useKnowledge(search: string, sessionId: string | null, scope: KnowledgeScope | null) {
  const [stats, setStats] = useState<KnowledgeStats>(emptyStats);
  const [loaded, setLoaded] = useState(false);
  const initDone = useRef(false);
  // With the id it was asked for, so that a detail view never shows another session's answer.
  const [detail, setDetail] = useState<{ id: string; value: SessionDetail } | null>(null);
  const asked = useRef({ stats: 0, detail: 0 });
  const wanted = useRef({ search, sessionId, scope });
  wanted.current = { search, sessionId, scope };
  const open = useRef(true);

  const refresh = useCallback(() => {
    const { search: text, sessionId: id, scope: whose } = wanted.current;
    const statsAsk = ++asked.current.stats;
    const afterInit = initDone.current;
    invoke("knowledge.stats", whose === null ? { search: text } : { search: text, scope: whose }).then(
      (next) => {
        if (!open.current || statsAsk !== asked.current.stats) return;
        setStats(next);
        if (afterInit) setLoaded(true);
      },
      (error: unknown) => warn("the statistics could not be read", error),
    );
    if (id === null) return;
    const detailAsk = ++asked.current.detail;
    invoke("knowledge.session", { id }).then(
      (value) => open.current && detailAsk === asked.current.detail && setDetail({ id, value }),
      (error: unknown) => warn("the session could not be read", error),
    );
  }, []);

  useEffect(() => {
    open.current = true;
    // The load goes on in the core if the panel closes first; its answer then changes nothing.
    // A load that fails still ends the waiting: the panel then shows what the core can say.
    const loadEnded = () => {
      initDone.current = true;
      if (open.current) refresh();
    };
    invoke("knowledge.init").then(loadEnded, (error: unknown) => {
      warn("the knowledge base could not be loaded", error);
      loadEnded();
    });
    const timer = window.setInterval(refresh, refreshMs);
    return () => {
      open.current = false;
      window.clearInterval(timer);
    };
  }, [refresh]);

  useEffect(refresh, [refresh, search, sessionId, scope]);

  return { stats, loaded, detail: detail !== null && detail.id === sessionId ? detail.value : null };
}

export function KnowledgeBrowser({ level, onClose }: { level: number; onClose: () => void }) {
  const { size, startResize } = useResizablePanel(initialSize, minimumSize);
  const [search, setSearch] = useState("");
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [filter, setFilter] = useState<ClaimFilter>("all");
  const teamStoreSet = useTeamStoreSet();
  const [scope, setScope] = useState<KnowledgeScope>("all");
  const { stats, loaded, detail } = useKnowledge(search, sessionId, teamStoreSet ? scope : null);

  const openSession = useCallback((id: string) => {
    setFilter("all");
    setSessionId(id);
  }, []);
  const title = sessionId === null ? overviewTitle : detailTitle;

  return (
    <PanelOverlay level={level} dim={overlayDim} testId="knowledge-panel" ready={loaded}>
      <div
        class="panel-frame knowledge"
        role="dialog"
        aria-label={title}
        style={{ width: `${size.width}px`, height: `${size.height}px` }}
        data-testid="knowledge-browser"
      >
        <div class="panel-header">
          {sessionId !== null && (
            <button type="button" class="knowledge__back" onClick={() => setSessionId(null)}>
              {backButton}
            </button>
          )}
          <span class="knowledge__title" data-testid="knowledge-title">
            {title}
          </span>
          <button type="button" class="panel-close knowledge__close" aria-label={closeButton} onClick={onClose} data-testid="knowledge-close" data-panel-close>
            {panelCloseSymbol}
          </button>
        </div>
        <div class="knowledge__body">
          {!loaded ? (
            <div class="knowledge__loading" role="status" aria-label={loadingLabel} title={loadingLabel} data-testid="knowledge-loading">
              <span class="panel-spinner knowledge__spinner" />
            </div>
          ) : sessionId === null ? (
            <KnowledgeOverview
              stats={stats}
              search={search}
              onSearch={setSearch}
              onOpen={openSession}
              scope={teamStoreSet ? scope : null}
              onScope={setScope}
            />
          ) : (
            detail && <KnowledgeDetail detail={detail} filter={filter} onFilter={setFilter} />
          )}
        </div>
        <ResizeGrip onMouseDown={startResize} />
      </div>
    </PanelOverlay>
  );
}
