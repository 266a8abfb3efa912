// The history panel's texts and those of a stored session shown in the window. Texts of our own:
// the product's description has no history. Placeholders in braces are filled by `fillText`.

export const panelTitle = "Verlauf";
export const searchPlaceholder = "Suche…";
export const noneStored = "Noch keine Sessions im Verlauf.";
export const noneFound = "Keine Sessions gefunden.";
export const openButton = "Öffnen";
export const exportButton = "Als Markdown exportieren";
export const deleteButton = "Löschen";
export { resumeButton, resumeWithTemplate } from "../shell/session_header_texts";
export const unreadableLabel = "Nicht lesbar";
export const errorLabel = "Fehler";
export const abortedLabel = "Abgebrochen";
export const runningLabel = "Läuft";
export const scoreTemplate = "{score}/100";
export const deleteQuestion = "„{problem}“ aus dem Verlauf löschen? Das lässt sich nicht rückgängig machen.";
export const deleteTitle = "Session löschen";
export const yesButton = "Ja";
export const noButton = "Nein";
export const unreadableProblem = "Session {id}";
export const exportedTemplate = "✓ Exportiert: {fileName}";
export const failureTemplate = "✗ {message}";
export const markdownFilterName = "Markdown";
export const storedStrip = "Gespeicherte Session vom {date}";
export const backButton = "Zurück";
export const dateLocale = "de-DE";

// The status bar's note when the history could not store a session (a read-only folder, a full
// disk); the session itself goes on. The message of the core follows in the tooltip.
export const writeFailedNote = "⚠ Verlauf nicht gespeichert";

// The Team view (with a team store set) and the mark "Nicht teilen" of one's own rows.
export const ownView = "Eigene";
export const teamView = "Team";
export const viewSwitchLabel = "Ansicht";
export const teamLoading = "Lade die Sessions des Teams…";
export const teamNoneShared = "Das Team hat noch keine Sessions geteilt.";
export const teamSharedBy = "👥 {displayName}";
export const teamDeleteQuestion = "„{problem}“ für das ganze Team löschen? Das lässt sich nicht rückgängig machen.";
export const teamDeleteTitle = "Geteilte Session löschen";
export const notSharedLabel = "Nicht teilen";
export const notSharedTitle = "Diese Session nicht mit dem Team teilen";
