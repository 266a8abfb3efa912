// The browser's overview: four statistic cards, the five best sessions, and every stored session
// (newest first) with the search field. Which sessions match the search is the core's answer.

import { fillText } from "../shell/session_labels";
import {
  averageScoreColor,
  dateText,
  type KnowledgeScope,
  type KnowledgeStats,
  numberText,
  scoreText,
  sessionScoreColor,
  type StoredSession,
} from "./knowledge_records";
import {
  allHeading,
  averageLabel,
  averageValue,
  claimsLabel,
  noneFound,
  noneStored,
  openArrow,
  rankPrefix,
  scopeFilterLabel,
  scopeFilters,
  searchPlaceholder,
  sharedByTemplate,
  sharedMark,
  sharedMarkTitle,
  sessionsLabel,
  topHeading,
  validatedLabel,
  validatedValue,
} from "./texts";

function StatCard({ value, label, color }: { value: string; label: string; color: string }) {
  return (
    <div class="knowledge__card" data-testid="knowledge-stat">
      <div class="knowledge__card-value" style={{ color }}>
        {value}
      </div>
      <div class="knowledge__card-label">{label}</div>
    </div>
  );
}

function SessionRow({ session, rank, onOpen }: { session: StoredSession; rank?: number; onOpen: (id: string) => void }) {
  return (
    <button type="button" class="knowledge__row" onClick={() => onOpen(session.id)} data-testid="knowledge-row">
      {rank !== undefined && (
        <span class="knowledge__rank">
          {rankPrefix}
          {rank}
        </span>
      )}
      <span class="knowledge__problem">{session.problem}</span>
      {session.team === true ? (
        <span class="knowledge__author" title={session.author} data-testid="knowledge-row-author">
          {fillText(sharedByTemplate, { displayName: session.displayName || session.author || "" })}
        </span>
      ) : (
        session.shared === true && (
          <span class="knowledge__author" title={sharedMarkTitle} data-testid="knowledge-row-shared">
            {sharedMark}
          </span>
        )
      )}
      <span class="knowledge__date">{dateText(session.startedAt)}</span>
      <span class="knowledge__score" style={{ color: sessionScoreColor(session.finalScore) }} data-testid="knowledge-row-score">
        {scoreText(session.finalScore)}
      </span>
      <span class="knowledge__arrow">{openArrow}</span>
    </button>
  );
}

interface OverviewProps {
  stats: KnowledgeStats;
  search: string;
  onSearch: (text: string) => void;
  onOpen: (id: string) => void;
  // With a team store set, whose sessions the list shows; null without one (no filter).
  scope: KnowledgeScope | null;
  onScope: (scope: KnowledgeScope) => void;
}

function ScopeFilter({ scope, onScope }: { scope: KnowledgeScope; onScope: (scope: KnowledgeScope) => void }) {
  return (
    <div class="knowledge__scopes" role="group" aria-label={scopeFilterLabel} data-testid="knowledge-scope">
      {scopeFilters.map(({ scope: each, label }) => (
        <button
          type="button"
          key={each}
          class={`knowledge__scope${each === scope ? " knowledge__scope--selected" : ""}`}
          aria-pressed={each === scope}
          onClick={() => onScope(each)}
          data-testid={`knowledge-scope-${each}`}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export function KnowledgeOverview({ stats, search, onSearch, onOpen, scope, onScope }: OverviewProps) {
  const validated = fillText(validatedValue, {
    validatedClaims: numberText(stats.validatedClaims),
    validationRate: numberText(stats.validationRate),
  });
  return (
    <div class="knowledge__overview">
      <div class="knowledge__cards">
        <StatCard value={numberText(stats.totalSessions)} label={sessionsLabel} color="var(--accent-blue)" />
        <StatCard value={numberText(stats.totalClaims)} label={claimsLabel} color="var(--accent-green)" />
        <StatCard value={validated} label={validatedLabel} color="var(--accent-green)" />
        <StatCard
          value={fillText(averageValue, { averageScore: numberText(stats.averageScore) })}
          label={averageLabel}
          color={averageScoreColor(stats.averageScore)}
        />
      </div>

      {stats.topSessions.length > 0 && (
        <section class="knowledge__section" data-testid="knowledge-top">
          <h3 class="knowledge__heading">{topHeading}</h3>
          <div class="knowledge__rows">
            {stats.topSessions.map((session, index) => (
              <SessionRow key={session.id} session={session} rank={index + 1} onOpen={onOpen} />
            ))}
          </div>
        </section>
      )}

      <section class="knowledge__section" data-testid="knowledge-all">
        <div class="knowledge__heading-line">
          <h3 class="knowledge__heading">{fillText(allHeading, { totalSessions: numberText(stats.totalSessions) })}</h3>
          {scope !== null && <ScopeFilter scope={scope} onScope={onScope} />}
          <input
            type="text"
            class="panel-search knowledge__search"
            placeholder={searchPlaceholder}
            value={search}
            onInput={(event) => onSearch(event.currentTarget.value)}
            data-testid="knowledge-search"
          />
        </div>
        {stats.sessions.length === 0 ? (
          <div class="knowledge__empty" data-testid="knowledge-empty">
            {search !== "" ? noneFound : noneStored}
          </div>
        ) : (
          <div class="knowledge__rows">
            {stats.sessions.map((session) => (
              <SessionRow key={session.id} session={session} onOpen={onOpen} />
            ))}
          </div>
        )}
      </section>
    </div>
  );
}
