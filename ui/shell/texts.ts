// The fixed German texts of the main window and its views, copied character for character
// from the product's description: copy a new one the same way, never retype it. Placeholders
// in braces are filled by `fillTemplate`.

export const wordmark = "KORRIN";
export const closeSymbol = "✕";
export const minimizeSymbol = "−";
export const maximizeSymbol = "+";
export const abortButton = "Abbrechen";
export const scoreTemplate = "Score: {score}/100";
export const summaryButton = "Zusammenfassung";
export const newButton = "Neu";
export const errorTemplate = "✗ {errorMessage}";
export const restartButton = "Neu starten";
export const ready = "Bereit";
export const statusSeparator = "·";
export const cycleTemplate = "Zyklus {n}/{m}";
export const cycleUnknown = "?";
export const roundTemplate = "Runde {r}";
export const claimsTemplate = "{count} Claims";
export const statusLabels = {
  "running": "Läuft",
  "paused": "Pausiert",
  "done": "Fertig",
  "idle": "Idle"
} as const;
export const knowledgeTooltip = "Wissensbasis";
export const settingsTooltip = "Einstellungen";
export const inputWordmark = "KORRIN";
export const inputTagline = "Zwei Agenten erarbeiten eine Lösung durch strukturiertes Argument und Gegenargument.";
export const problemPlaceholder = "Beschreibe das Problem, das gelöst werden soll...";
export const startHint = "⌘↵ zum Starten";
export const startButton = "Analyse starten";
export const orchestratorErrorPrefix = "Orchestrator error:";
export const unknownError = "Unbekannter Fehler";
export const roleLabels = {
  "constructor": "Konstrukteur",
  "devil": "Kritiker"
} as const;
export const thinking = "Denkt nach...";
export const roundCycleTemplate = "R{round} · Z{cycle}";
export const teacherWaiting = "Lehrer wartet auf erste Lösung...";
export const gripTooltip = "Ziehen zum Vergrößern";
export const scoreCaption = "Score";
export const dimensions = [
  {
    "key": "vollstaendigkeit",
    "label": "Vollständigkeit"
  },
  {
    "key": "umsetzbarkeit",
    "label": "Umsetzbarkeit"
  },
  {
    "key": "robustheit",
    "label": "Robustheit"
  },
  {
    "key": "tiefe",
    "label": "Tiefe"
  },
  {
    "key": "konsistenz",
    "label": "Konsistenz"
  }
] as const;
export const approved = "Freigegeben";
export const iterationNeeded = "Iteration erforderlich";
export const terminationLabels = {
  "teacher_approved": "Teacher genehmigt",
  "score_threshold": "Score erreicht",
  "max_iterations": "Max. Zyklen",
  "aborted": "Abgebrochen"
} as const;
export const extensionTitle = "Diskussion läuft noch";
export const extensionPosition = "Zyklus {cycle} · Runde {round}";
export const extensionText = "Die konfigurierten Runden sind aufgebraucht, aber die Agenten haben noch keine Einigung signalisiert. Wie soll weitergemacht werden?";
export const extensionCaption = "Weitere Runden hinzufügen";
export const extensionPresets = [
  "+2",
  "+4",
  "+6",
  "+8"
] as const;
export const finishButton = "Beenden & auswerten";
export const extendTemplate = "+{n} Runden";
export const helpTooltip = "Hilfe (F1)";
export const closeButton = "Schließen";
export const panelCloseSymbol = "✕";

// Texts of our own (not in the product's description).
export const startHintOther = "Strg+↵ zum Starten";
export const connectionLost = "Verbindung zu Korrin verloren – neuer Versuch…";
export const connectionLostHint =
  "Wurde „korrin serve“ beendet, gilt nach dem nächsten Start eine neue Adresse: Öffne die Adresse, die es im Terminal ausgibt.";
export const connectionReplaced =
  "Korrin läuft unter einer neuen Adresse. Öffne die Adresse, die „korrin serve“ im Terminal ausgegeben hat.";
// Under the problem input while the active service needs a key and has none; {link} is the
// button that opens the settings on the tab "Provider".
export const missingKeyTemplate = "Für {service} ist noch kein API-Key eingerichtet – {link}";
export const openSettingsLink = "Einstellungen öffnen";
// The status bar's note when claim extraction fell back to splitting sentences; the core's reason
// follows in the tooltip.
export const extractionFallbackTemplate = "⚠ Claims per Satzteilung ({count}×)";
