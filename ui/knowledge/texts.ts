// The knowledge base browser's fixed texts, copied character for character from the product's
// description: copy a new one the same way, never retype it. Placeholders in braces are filled by
// `fillTemplate`.

export const backButton = "← Zurück";
export const overviewTitle = "🧠 Wissensbasis";
export const detailTitle = "Session-Details";
export const closeSymbol = "✕";
export const sessionsLabel = "Sessions";
export const claimsLabel = "Claims gesamt";
export const validatedLabel = "Validiert";
export const validatedValue = "{validatedClaims} ({validationRate}%)";
export const averageLabel = "Ø Score";
export const averageValue = "{averageScore}/100";
export const topHeading = "Top 5 Sessions nach Score";
export const allHeading = "Alle Sessions ({totalSessions})";
export const searchPlaceholder = "Suche…";
export const noneFound = "Keine Sessions gefunden.";
export const noneStored = "Noch keine Sessions gespeichert.";
export const rankPrefix = "#";
export const sessionScore = "{finalScore}/100";
export const openArrow = "→";
export const labelled = "{label}: {value}";
export const scoreLabel = "Score";
export const endedLabel = "Beendet";
export const claimCountLabel = "Claims";
export const dateLabel = "Datum";
export const agentALabel = "Agent A";
export const agentBLabel = "Agent B";
export const allTab = "Alle ({n})";
export const agentATab = "Agent A ({n})";
export const agentBTab = "Agent B ({n})";
export const validatedTab = "Validiert ({n})";
export const agentALetter = "A";
export const agentBLetter = "B";
export const validatedMark = "✓";
export const noClaims = "Keine Claims in dieser Kategorie.";
export const sessionNotFound = "Session nicht gefunden.";
export const dateLocale = "de-DE";

// Texts of our own (not in the product's description).
// The spinner's name while the first figures of the knowledge base are on their way.
export const loadingLabel = "Wissensbasis wird geladen…";

// The list's filter with a team store set, and how a colleague's session is marked.
export const scopeFilters = [
  { scope: "all", label: "Alle" },
  { scope: "mine", label: "Meine" },
  { scope: "team", label: "Team" },
] as const;
export const scopeFilterLabel = "Sessions zeigen";
export const sharedByTemplate = "👥 {displayName}";
export const sharedMark = "👥 geteilt";
export const sharedMarkTitle = "Mit dem Team geteilt";
