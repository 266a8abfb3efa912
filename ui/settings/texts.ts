// The fixed German texts of the settings panel. Those up to the line below are copied character
// for character from the product's description: copy a new one the same way, never retype it.
// Placeholders in braces are filled by `fillTemplate`.

export const panelTitle = "Einstellungen";
export const cancelButton = "Abbrechen";
export const savedNote = "✓ Gespeichert";
export const saveButton = "Speichern";
export const providerLabel = "Provider";
export const apiKeyLabel = "API Key";
export const modelLabel = "Standard-Modell";
export const modelsLink = "↗ Alle verfügbaren Modelle — {provider} Dokumentation";
export const testButton = "⚡ Verbindung testen";
export const testingText = " Teste...";
export const okPrefix = "✓ ";
export const errorPrefix = "✗ ";
export const modelsExplanation = "Diese Modelle überschreiben das Standard-Modell des Providers für den Orchestrator.";
export const agentModelLabel = "Agent-Modell (A + B)";
export const agentModelPlaceholder = "claude-haiku-4-5-20251001";
export const teacherModelLabel = "Lehrer-Modell (Evaluator)";
export const teacherModelPlaceholder = "claude-opus-4-6";
export const journalToggleLabel = "Journal aktivieren";
export const journalToggleText = "Reasoning-Journal als Markdown-Vault speichern";
export const outputFolderLabel = "Ausgabeordner";
export const noFolder = "Noch kein Ordner gewählt";
export const chooseFolder = "Ordner wählen";
export const folderDialogTitle = "Journal-Ausgabeordner wählen";
export const dialogFailed = "Dialog fehlgeschlagen:";
export const sessionsPathBefore = "Sessions werden unter: ";
export const sessionsPath = "{outputPath}/sessions/";
export const sessionsPathAfter = " gespeichert";
export const tabs = [
  { key: "provider", label: "Provider" },
  { key: "models", label: "Modelle" },
  { key: "profiles", label: "Agenten-Profile" },
  { key: "behavior", label: "Verhalten" },
  { key: "journal", label: "Journal" },
  { key: "team", label: "Team" },
] as const;
// The number fields of the tab "Verhalten": the stepper's range bounds its arrows only.
export const behaviorFields = [
  { field: "innerLoopMaxRounds", label: "Max. Runden pro Zyklus (Inner Loop)", min: 1, max: 20, hint: "Wie viele Runden A↔B maximal pro Zyklus" },
  { field: "devilMinRounds", label: "Mindest-Runden Devil", min: 1, max: 10, hint: "Devil kann erst nach dieser Runde [INNER_LOOP_DONE] senden" },
  { field: "outerLoopMaxCycles", label: "Max. Zyklen (Outer Loop)", min: 1, max: 10, hint: "Wie viele Teacher-Evaluation-Zyklen maximal" },
  { field: "scoreThreshold", label: "Score-Schwellwert", min: 1, max: 100, hint: "Ab diesem Score gilt die Lösung als akzeptiert" },
  { field: "similarityThreshold", label: "Ähnlichkeitsschwelle (Vektor-DB)", min: 50, max: 99, hint: "% — Argumente mit höherer Ähnlichkeit gelten als Duplikat" },
] as const;

// ---- Texts of this panel's additions (keys kept in the core, service addresses), in the same voice.

// What a service's key usually begins with, shown while no key is stored: one entry per row of the
// table of services (src/settings/services.h) in its order, its keyPlaceholder; settings_tests compares.
export const keyPlaceholders: Record<string, string> = {
  Claude: "sk-ant-…",
  OpenAI: "sk-…",
  Gemini: "AIza…",
  OpenRouter: "sk-or-…",
  Ollama: "Nicht benötigt",
};
export const keyStoredPlaceholder = "•••••••• gespeichert";
export const keyFromEnvironmentPlaceholder = "•••••••• aus {variable}";
export const removeKeyButton = "Entfernen";
export const removeKeyTooltip = "Gespeicherten API-Key entfernen (mit „Speichern“)";
export const keysInKeyring = "API-Keys liegen im Schlüsselbund des Systems, nie in der Einstellungsdatei.";
export const keysInEnvironment = "Dauerhaft: die Umgebungsvariable {variable} setzen.";
export const baseUrlLabel = "Basis-URL";
export const ollamaHostLabel = "Host";
export const ollamaPortLabel = "Port";

// ---- Texts of the tab "Modelle"'s additions: a service and model per role, prices, the budget.
export const roleModelsTitle = "Modelle je Rolle";
export const roleModelsExplanation = "Jede Rolle kann einen eigenen Dienst und ein eigenes Modell nutzen. Ohne Angabe gilt der aktive Provider.";
export const roleColumn = "Rolle";
export const serviceColumn = "Dienst";
export const modelColumn = "Modell";
export const sameAsActive = "wie aktiver Provider";
// Agent A and B as the profile editor names them; the teacher and the extraction as the usage table does.
export const roleLabels = {
  constructor: "Agent A (Konstrukteur)",
  devil: "Agent B (Kritiker)",
  teacher: "Lehrer",
  extraction: "Argument-Extraktion",
} as const;
export const pricesTitle = "Preise (USD je 1 Mio. Tokens)";
export const inputColumn = "Eingabe";
export const outputColumn = "Ausgabe";
export const pricesAsOf = "Stand {date}";
export const pricesExplanation = "Listenpreise der Dienste; ein geänderter Preis gilt statt ihrer. Modelle ohne Preis zeigen nur Tokens.";
export const priceNotANumber = "„{text}“ ist keine Zahl – bitte z. B. 3 oder 0,25 eingeben.";
export const priceNegative = "Ein Preis kann nicht negativ sein.";
export const priceIncomplete = "Bitte Eingabe- und Ausgabepreis angeben.";
export const budgetLabel = "Token-Budget je Session";
export const budgetHint = "leer = kein Budget";
export const budgetInvalid = "Bitte eine ganze Zahl ab 1 eingeben (oder leer lassen).";
export const compareLabel = "Vergleich";
export const compareText = "Mit Einzelantwort vergleichen";

// ---- Texts of the provider tab's model list from the server and the address notes.
export const loadModelsButton = "Modelle laden";
export const loadingModels = "Lade Modelle…";
export const modelFilterLabel = "Modelle filtern";
export const modelFilterPlaceholder = "Filtern, z. B. gpt oder llama …";
export const modelCount = "{count} Modelle vom Server";
export const modelMatches = "{matches} von {count} Modellen";
export const modelsCut = "Gezeigt werden die ersten {shown} – Filter eingeben, um einzugrenzen.";
export const noModelMatch = "Kein Modell passt zum Filter.";
export const closeModelList = "Liste schließen (Esc)";

// ---- Texts of the tab "Team": the team store on a PostgreSQL server.
export const teamExplanation =
  "Fertige Sessions werden mit dem Team auf einem PostgreSQL-Server geteilt; das Wissen des Teams fließt in neue Sessions ein.";
export const teamAddressLabel = "Server-Adresse";
export const teamAddressPlaceholder = "postgresql://name@server/team";
export const teamNameLabel = "Anzeigename";
export const teamNamePlaceholder = "leer = Login-Name";
export const teamPasswordLabel = "Passwort";
export const teamPasswordPlaceholder = "nicht gespeichert";
export const teamPasswordNote = "Das Passwort liegt im Schlüsselbund des Systems, nie in der Einstellungsdatei.";
export const teamSharingLabel = "Teilen";
export const teamShareText = "Sessions mit dem Team teilen";
export const teamKnowledgeText = "Team-Wissen nutzen";
export const teamConnected = "✓ Verbunden mit {server} · {sessionsShared} Sessions geteilt · {uploadsWaiting} Uploads warten";
export const teamNotConnected = "✗ Nicht verbunden: {error}";
