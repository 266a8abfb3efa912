// Presentation tables of the session views: how a status, a termination reason and a stored
// score are named and coloured, and how the texts' {placeholders} are filled.

import { statusLabels, terminationLabels } from "./texts";

// Splits a text with {name} placeholders into its literal parts and the values given for them,
// so a value may be an element (a number in bold) as well as text.
export function fillTemplate<T>(template: string, values: Record<string, T>): (string | T)[] {
  const parts: (string | T)[] = [];
  let last = 0;
  for (const match of template.matchAll(/\{(\w+)\}/g)) {
    const index = match.index ?? 0;
    if (index > last) parts.push(template.slice(last, index));
    parts.push(match[1] in values ? values[match[1]] : match[0]);
    last = index + match[0].length;
  }
  if (last < template.length) parts.push(template.slice(last));
  return parts;
}

// The same with text values only, as one text.
export function fillText(template: string, values: Record<string, string | number>): string {
  return fillTemplate(template, values).map(String).join("");
}

// The label of a termination reason; an unknown reason is shown as it is.
export function terminationLabel(reason: string): string {
  return Object.hasOwn(terminationLabels, reason) ? terminationLabels[reason as keyof typeof terminationLabels] : reason;
}

export const scoreGreen = "#30d158";
export const scoreOrange = "#ff9f0a";
export const scoreRed = "#ff453a";

// The colour of a stored session's final score.
export function scoreColor(score: number): string {
  if (score >= 80) return scoreGreen;
  if (score >= 60) return scoreOrange;
  return scoreRed;
}

// The status bar's name of a session status; any other value is shown as it is.
export function statusLabel(status: string): { text: string; tone: string } {
  if (Object.hasOwn(statusLabels, status))
    return { text: statusLabels[status as keyof typeof statusLabels], tone: status };
  return { text: status, tone: "other" };
}
