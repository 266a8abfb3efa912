// The texts of the usage display (status bar, the "Nutzung" popover), the convergence chart and the
// models in the column headers. Texts of our own: the product's description has none of these.
// Placeholders in braces are filled by `fillText`.

export const numberLocale = "de-DE";

// Status bar: "12.345 Tokens · ≈ 0,42 $".
export const tokensTemplate = "{tokens} Tokens";
export const estimateMark = "≈";
// A reported count and an estimate beside it, never added into one number.
export const reportedPlusEstimateTemplate = "{reported} + ≈ {estimated}";
export const estimateTemplate = "≈ {estimated}";
export const costTemplate = "≈ {cost} $";
export const usageButtonTooltip = "Tokens und Kosten dieser Session – Klicken für die Nutzung je Rolle";
export const estimateNote = "Mit „≈“ markierte Tokenzahlen sind aus der Textlänge geschätzt: der Dienst hat für diese Anfragen keine Zählung gemeldet.";
export const costNote = "Die Kosten sind eine Schätzung in US-Dollar nach der Preistabelle (Einstellungen › Modelle).";
export const unpricedNoteTemplate = "{count} Anfragen ohne Preis (Modell nicht in der Preistabelle) sind in den Kosten nicht enthalten.";
export const noPrice = "–";
export const noPriceTooltip = "Kein Preis für dieses Modell in der Preistabelle";

// The "Nutzung" popover.
export const usageTitle = "Nutzung";
export const roleColumn = "Rolle";
export const requestsColumn = "Anfragen";
export const inputColumn = "Eingabe";
export const outputColumn = "Ausgabe";
export const costColumn = "Kosten";
export const totalRow = "Gesamt";
// Agent A and Agent B are named as the columns name them; these are the other roles.
export const roleLabels = {
  teacher: "Lehrer",
  extraction: "Argument-Extraktion",
  summary: "Zusammenfassung",
  singleAnswer: "Einzelantwort",
} as const;
export const agentFallbackNames = { constructor: "Agent A", devil: "Agent B" } as const;

// The convergence chart.
// The chart shows the entropy: lower means nearer to converged.
export const convergenceCaption = "Entropie (niedriger = konvergiert)";
export const cycleChartTemplate = "Zyklus {cycle}";
export const pointTemplate = "Runde {round}: Entropie {entropy}";
export const pointNoEntropyTemplate = "Runde {round}: keine Entropie";
export const convergedSuffix = " · konvergiert";
export const loopEndedSuffix = " · innere Schleife beendet";
export const claimsSuffixTemplate = " · {count} Claims";
export const thresholdTemplate = "Schwelle {threshold}";
export const chartTooltip =
  "Entropie der Claim-Cluster nach jeder Runde: je niedriger, desto einiger sind sich die Agenten; unter der gestrichelten Schwelle gilt die Runde als konvergiert. Der Ring markiert die Runde, nach der die innere Schleife endete.";

// Column headers: the model beside the role label, the service in its tooltip.
export const modelTooltipTemplate = "{model} über {service}";
