// The question a running session asks at its round limit: more rounds, or end the discussion and
// let the teacher evaluate. It stays until one of its two answers is given; nothing else closes it.

import { WarningIcon } from "../shell/icons";
import type { SessionShape } from "../shell/live_session";
import { fillText } from "../shell/session_labels";
import {
  extendTemplate,
  extensionCaption,
  extensionPosition,
  extensionPresets,
  extensionText,
  extensionTitle,
  finishButton,
} from "../shell/texts";

export const initialExtensionRounds = 4;
const minRounds = 1;
const maxRounds = 20;

// The field's value as the chosen number: within 1 to 20, an empty field counting as 0.
export function roundsFromField(text: string): number {
  const value = text.trim() === "" ? 0 : Number(text);
  if (Number.isNaN(value)) return minRounds;
  return Math.min(maxRounds, Math.max(minRounds, value));
}

interface ExtensionPromptProps {
  session: SessionShape | null;
  pending: boolean;
  // The prompt's stacking level over the window.
  level: number;
  // The chosen number lives with the window, so the next prompt opens with it.
  rounds: number;
  onRoundsChange: (rounds: number) => void;
  onAnswer: (rounds: number) => void;
}

export function ExtensionPrompt({ session, pending, level, rounds, onRoundsChange, onAnswer }: ExtensionPromptProps) {
  if (!pending || !session) return null;
  return (
    <div class="extension-backdrop" style={{ zIndex: level }} data-testid="extension-prompt">
      <div class="extension-dialog" role="dialog" aria-modal="true" aria-label={extensionTitle}>
        <div class="extension-dialog__header">
          <div class="extension-dialog__tile">
            <WarningIcon size={18} />
          </div>
          <div>
            <div class="extension-dialog__title">{extensionTitle}</div>
            <div class="extension-dialog__position" data-testid="extension-position">
              {fillText(extensionPosition, { cycle: session.currentCycle + 1, round: session.currentRound + 1 })}
            </div>
          </div>
        </div>
        <div class="extension-dialog__text">{extensionText}</div>
        <div class="extension-dialog__caption">{extensionCaption}</div>
        <div class="extension-dialog__choices">
          {extensionPresets.map((preset) => {
            const value = Number(preset);
            return (
              <button
                type="button"
                key={preset}
                class={value === rounds ? "preset preset--selected" : "preset"}
                aria-pressed={value === rounds}
                onClick={() => onRoundsChange(value)}
              >
                {preset}
              </button>
            );
          })}
          <input
            type="number"
            class="extension-dialog__field"
            data-testid="extension-rounds"
            min={minRounds}
            max={maxRounds}
            value={rounds}
            onInput={(event) => {
              const field = event.currentTarget;
              const next = roundsFromField(field.value);
              // The field shows the number in its limits at once, also when the number itself
              // did not change (typing 0 over 1).
              if (Number(field.value) !== next || field.value.trim() === "") field.value = String(next);
              onRoundsChange(next);
            }}
          />
        </div>
        <div class="extension-dialog__answers">
          <button type="button" class="answer answer--finish" onClick={() => onAnswer(0)}>
            {finishButton}
          </button>
          <button type="button" class="answer answer--extend" data-testid="extend-button" onClick={() => onAnswer(rounds)}>
            {fillText(extendTemplate, { n: rounds })}
          </button>
        </div>
      </div>
    </div>
  );
}
