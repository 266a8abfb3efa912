// What the core answers about the knowledge base ("knowledge.stats", "knowledge.session") and how
// its values read in the browser.

import { fillText, scoreColor, scoreGreen, scoreOrange, scoreRed } from "../shell/session_labels";
import { dateLocale, sessionScore } from "./texts";
import type { StoredSession, KnowledgeStats, StoredClaim, SessionDetail } from "../shell/bridge_contract";

export type { StoredSession, KnowledgeStats, StoredClaim, SessionDetail };

// Whose sessions the list shows, with a team store set: everybody's, one's own, the team's.
export type KnowledgeScope = "all" | "mine" | "team";

// What the panel shows before the core's first answer: the statistics of a knowledge base that is
// not loaded.
export const emptyStats: KnowledgeStats = {
  totalSessions: 0,
  totalClaims: 0,
  validatedClaims: 0,
  validationRate: 0,
  averageScore: 0,
  sessions: [],
  topSessions: [],
  isLoaded: false,
};

// A number as the core prints it; a score that is not a number (stored so by hand) reads "NaN".
export function numberText(value: number | null): string {
  return String(value ?? NaN);
}

export function scoreText(score: number | null): string {
  return fillText(sessionScore, { finalScore: numberText(score) });
}

// A single session's score in the session colours; a score that is not a number counts as none.
export function sessionScoreColor(score: number | null): string {
  return scoreColor(score ?? NaN);
}

// The average score card's own scale, with lower thresholds than a single session's.
export function averageScoreColor(score: number | null): string {
  const value = score ?? NaN;
  if (value >= 75) return scoreGreen;
  if (value >= 50) return scoreOrange;
  return scoreRed;
}

// Day.month.year without leading zeros, in the page's time zone.
export function dateText(epochMs: number): string {
  return new Date(epochMs).toLocaleDateString(dateLocale);
}
