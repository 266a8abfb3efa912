// The fixed German texts of the final summary panel, copied character for character from the
// product's description: copy a new one the same way, never retype it. Placeholders in braces are
// filled by `fillText`.

export const summaryTitle = "Finale Zusammenfassung";
export const workingBadge = "KI arbeitet…";
export const providerChipTemplate = "{provider} · {model}";
export const problemLabel = "Problem: ";
export const scoreTemplate = "Score: {score}/100";
export const hint = "Klicke auf „Zusammenfassung generieren\" um eine strukturierte Auswertung der Diskussion zu erstellen.";
export const generateButton = "Zusammenfassung generieren";
export const cancelButton = "Abbrechen";
export const regenerateButton = "Neu generieren";
export const saveButton = "Als Markdown speichern";
export const savingButton = "Speichert…";
export const savedTemplate = "✓ Gespeichert: {fileName}";
export const errorTemplate = "✗ {message}";
export const generateFailed = "Fehler beim Generieren";
export const saveFailed = "Fehler beim Speichern";
export const closeSymbol = "✕";
