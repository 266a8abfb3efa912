// The first view: the problem field and the start button. Created afresh whenever no session
// exists, so a reset leaves an empty field.

import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { fillTemplate } from "../shell/session_labels";
import {
  inputTagline,
  inputWordmark,
  missingKeyTemplate,
  openSettingsLink,
  problemPlaceholder,
  startButton,
  startHint,
  startHintOther,
} from "../shell/texts";

// The shortcut is Command+Return on macOS and Control+Return elsewhere (both work everywhere).
const onMac = /Mac|iPhone|iPad/.test(navigator.platform);

interface ProblemInputProps {
  onStart: (problem: string) => void;
  // Blocks editing and starting; the main window never sets it.
  disabled?: boolean;
  // A start was sent and its session has not arrived yet: the button stays disabled, so a second
  // submit cannot start a second run. The text can still be edited.
  starting?: boolean;
  // Why the last start was refused, shown under the form; the typed text stays.
  failure?: string | null;
  // The active service that still needs a key, with the way to the settings where it is set.
  missingKey?: { service: string; onOpenSettings: () => void } | null;
}

export function ProblemInput({ onStart, disabled = false, starting = false, failure = null, missingKey = null }: ProblemInputProps) {
  const [text, setText] = useState("");
  const field = useRef<HTMLTextAreaElement>(null);
  // The field takes the focus when the input appears, so the user can type at once.
  useEffect(() => field.current?.focus(), []);
  const problem = text.trim();
  const canStart = problem !== "" && !disabled && !starting;

  const submit = () => {
    if (canStart) onStart(problem);
  };

  return (
    <div class="problem-input" data-testid="problem-input">
      <div class="problem-input__heading">
        <div class="problem-input__wordmark">{inputWordmark}</div>
        <div class="problem-input__tagline">{inputTagline}</div>
      </div>
      <div class="problem-input__form">
        <textarea
          class="problem-input__field"
          ref={field}
          data-testid="problem-field"
          rows={6}
          placeholder={problemPlaceholder}
          value={text}
          disabled={disabled}
          onInput={(event) => setText(event.currentTarget.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && (event.metaKey || event.ctrlKey)) {
              event.preventDefault();
              submit();
            }
          }}
        />
        <div class="problem-input__row">
          <span class="problem-input__hint">{onMac ? startHint : startHintOther}</span>
          <button type="button" class="problem-input__start" data-testid="start-button" disabled={!canStart} onClick={submit}>
            {startButton}
          </button>
        </div>
        {missingKey && (
          <div class="problem-input__setup" data-testid="missing-key">
            {fillTemplate<ComponentChildren>(missingKeyTemplate, {
              service: missingKey.service,
              link: (
                <button type="button" class="problem-input__setup-link" onClick={missingKey.onOpenSettings} data-testid="missing-key-link">
                  {openSettingsLink}
                </button>
              ),
            })}
          </div>
        )}
        {failure && (
          <div class="problem-input__failure" role="alert" data-testid="start-failure">
            {failure}
          </div>
        )}
      </div>
    </div>
  );
}
