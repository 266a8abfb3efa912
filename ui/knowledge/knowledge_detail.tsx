// The browser's view of one stored session: its data, and its stored claims filtered by agent or
// by validation. A session whose claim file could not be read has its claim count but no claims.

import { fillTemplate, fillText, terminationLabel } from "../shell/session_labels";
import { dateText, scoreText, sessionScoreColor, type SessionDetail, type StoredClaim } from "./knowledge_records";
import {
  agentALabel,
  agentALetter,
  agentATab,
  agentBLabel,
  agentBLetter,
  agentBTab,
  allTab,
  claimCountLabel,
  dateLabel,
  endedLabel,
  labelled,
  noClaims,
  scoreLabel,
  sessionNotFound,
  validatedMark,
  validatedTab,
} from "./texts";

export type ClaimFilter = "all" | "constructor" | "devil" | "validated";

const filters: { filter: ClaimFilter; label: string; keep: (claim: StoredClaim) => boolean }[] = [
  { filter: "all", label: allTab, keep: () => true },
  { filter: "constructor", label: agentATab, keep: (claim) => claim.agent === "constructor" },
  { filter: "devil", label: agentBTab, keep: (claim) => claim.agent === "devil" },
  { filter: "validated", label: validatedTab, keep: (claim) => claim.validated === true },
];

// "{label}: {value}": the label and what stands around it small and muted, the value in bold.
function Labelled({ label, value, color }: { label: string; value: string; color?: string }) {
  return (
    <span class="knowledge__field">
      {fillTemplate(labelled, {
        label: <span>{label}</span>,
        value: (
          <span class="knowledge__field-value" style={color ? { color } : undefined}>
            {value}
          </span>
        ),
      })}
    </span>
  );
}

function ClaimRow({ claim }: { claim: StoredClaim }) {
  const isA = claim.agent === "constructor";
  return (
    <div class={`knowledge__claim${claim.validated ? " knowledge__claim--validated" : ""}`} data-testid="knowledge-claim">
      <span class={`knowledge__agent knowledge__agent--${isA ? "a" : "b"}`}>{isA ? agentALetter : agentBLetter}</span>
      <span class="knowledge__claim-text">{claim.text}</span>
      {claim.validated && <span class="knowledge__badge">{validatedMark}</span>}
    </div>
  );
}

interface DetailProps {
  detail: SessionDetail;
  filter: ClaimFilter;
  onFilter: (filter: ClaimFilter) => void;
}

export function KnowledgeDetail({ detail, filter, onFilter }: DetailProps) {
  const { session, claims } = detail;
  if (!session) {
    return (
      <div class="knowledge__empty" data-testid="knowledge-empty">
        {sessionNotFound}
      </div>
    );
  }
  const shown = claims.filter(filters.find((entry) => entry.filter === filter)?.keep ?? (() => true));
  return (
    <div class="knowledge__detail" data-testid="knowledge-detail">
      <div class="knowledge__data">
        <div class="knowledge__data-problem" data-testid="knowledge-problem">
          {session.problem}
        </div>
        <div class="knowledge__fields">
          <Labelled label={scoreLabel} value={scoreText(session.finalScore)} color={sessionScoreColor(session.finalScore)} />
          <Labelled label={endedLabel} value={terminationLabel(session.terminationReason)} />
          <Labelled label={claimCountLabel} value={String(session.claimCount)} />
          <Labelled label={dateLabel} value={dateText(session.startedAt)} />
          {session.profileA !== "" && <Labelled label={agentALabel} value={session.profileA} />}
          {session.profileB !== "" && <Labelled label={agentBLabel} value={session.profileB} />}
        </div>
      </div>

      <div class="knowledge__tabs" role="tablist">
        {filters.map((entry) => (
          <button
            type="button"
            role="tab"
            aria-selected={entry.filter === filter}
            class={`knowledge__tab${entry.filter === filter ? " knowledge__tab--chosen" : ""}`}
            onClick={() => onFilter(entry.filter)}
            data-testid="knowledge-tab"
          >
            {fillText(entry.label, { n: claims.filter(entry.keep).length })}
          </button>
        ))}
      </div>

      {shown.length === 0 ? (
        <div class="knowledge__empty" data-testid="knowledge-empty">
          {noClaims}
        </div>
      ) : (
        <div class="knowledge__claims">
          {shown.map((claim, index) => (
            <ClaimRow key={`${index}:${claim.id}`} claim={claim} />
          ))}
        </div>
      )}
    </div>
  );
}
