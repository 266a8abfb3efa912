// The full-page error layout shared by every trap: a title, the error's message and its details,
// all drawn as text nodes, so "<b>" in a message shows as itself and never becomes markup.

import { render } from "preact";

export interface ErrorScreenProps {
  title: string;
  message: string;
  details: string;
}

export function ErrorScreen({ title, message, details }: ErrorScreenProps) {
  return (
    <div class="error-screen" role="alert">
      <div class="error-screen__title">{title}</div>
      <div class="error-screen__message">{message}</div>
      <div class="error-screen__details">{details}</div>
    </div>
  );
}

// Replaces the whole page body by the error screen. A later error replaces it again, so the
// last error is the one shown.
export function showErrorScreen(title: string, message: string, details: string): void {
  const container = document.createElement("div");
  document.body.replaceChildren(container);
  render(<ErrorScreen title={title} message={message} details={details} />, container);
}

// The message of anything thrown or rejected: an Error's message, or the value as text.
export function messageOf(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (reason !== null && typeof reason === "object" && "message" in reason) return String(reason.message);
  return String(reason);
}

export function stackOf(reason: unknown): string {
  if (reason !== null && typeof reason === "object" && "stack" in reason && typeof reason.stack === "string")
    return reason.stack;
  return "";
}
