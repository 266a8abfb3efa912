// The fixed German texts of the agent profile editor, copied character for character from the
// product's description: copy a new one the same way, never retype it. Placeholders in braces are
// filled by `fillText`.

export const agentATitle = "Agent A — Konstrukteur";
export const agentBTitle = "Agent B — Kritiker";
export const dialogueNameLabel = "NAME IM DIALOG";
export const dialogueNamePlaceholder = "z.B. Alex";
export const profileLabel = "PROFIL";
export const allProfiles = "Alle Profile";
export const newProfileButton = "+ Neues Profil";
export const builtinLabel = "STANDARD";
export const customLabel = "EIGENE";
export const viewPromptsButton = "Prompts ansehen";
export const agentABadge = "Agent A";
export const agentBBadge = "Agent B";
export const editButton = "Bearbeiten";
export const emojiLabel = "Emoji";
export const nameLabel = "Name";
export const namePlaceholder = "z.B. Produktmanager";
export const descriptionLabel = "Kurzbeschreibung";
export const descriptionPlaceholder = "Wofür steht dieses Profil?";
export const temperatureTemplate = "Temperatur ({value})";
export const temperatureLow = "präzise (0.0)";
export const temperatureHigh = "kreativ (1.0)";
export const maxTokensLabel = "Max Tokens";
export const maxTokensHint = "Empfohlen: 2048–8192. Mehr = längere Antworten, höhere Kosten.";
export const promptALabel = "System-Prompt — Agent A (Konstrukteur-Rolle)";
export const promptBLabel = "System-Prompt — Agent B (Kritiker-Rolle)";
export const deleteButton = "Profil löschen";
export const cancelButton = "Abbrechen";
export const createButton = "Erstellen";
export const saveButton = "Speichern";
export const viewerTemperatureTemplate = "Temp: {temperature}";
export const viewerMaxTokensTemplate = "Max: {maxTokens}";
export const viewerTabA = "Agent A (Konstrukteur)";
export const viewerTabB = "Agent B (Kritiker)";
export const closeButton = "Schließen";

// The yes/no question before a profile is deleted: "Profil ", the name in straight double
// quotation marks, " wirklich löschen?".
export const deleteQuestionTemplate = 'Profil "{name}" wirklich löschen?';

// The answers of the page's own yes/no question, where no desktop dialog exists (a browser tab).
export const yesButton = "Ja";
export const noButton = "Nein";

// Texts of our own (not in the product's description).
// The settings footer's note after "Speichern" while the profile form holds what that button does
// not store: a new profile, or changes of an edited one.
export const profileNotCreatedNote = "Profil noch nicht erstellt – „Erstellen“ im Formular";
export const profileNotSavedNote = "Profil noch nicht gespeichert – „Speichern“ im Formular";
// When the profiles cannot be read, or the question before a delete cannot be asked.
export const profilesLoadFailedTemplate = "Die Profile konnten nicht geladen werden: {message}";
export const deleteQuestionFailedTemplate = "Die Rückfrage zum Löschen ließ sich nicht stellen: {message}";
