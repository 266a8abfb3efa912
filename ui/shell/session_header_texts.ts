// The session header's texts of our own, beside the product's in texts.ts: resuming a session,
// the token budget, and the comparison with a single answer. Placeholders in braces are filled by
// `fillText`.

export const resumeButton = "Fortsetzen";
// Beside "Fortsetzen": the services and models the continued run will use, as the settings say now.
export const resumeWithTemplate = "Weiter mit {models}";
export const budgetReached = "Budget erreicht";
export const comparisonTemplate = "Debatte {debate} · Einzelantwort {single}";
export const singleAnswerFailed = "Einzelantwort fehlgeschlagen: {message}";
export const resumeFailedTemplate = "✗ {message}";
// The single answer's text beside the debate's solution, read-only.
export const singleAnswerButton = "Einzelantwort ansehen";
export const singleAnswerTitle = "Einzelantwort neben der Debatte";
export const debateSolutionHeading = "Lösung der Debatte";
export const singleAnswerHeading = "Einzelantwort";
export const columnScoreTemplate = "Score {score}/100";
export const noDebateSolution = "Die Debatte hat keine Lösung festgehalten.";
