// The pieces every tab of the settings panel draws its fields with.

import type { ComponentChildren } from "preact";
import { useState } from "preact/hooks";
import { typedNumber } from "./settings_record";

// A label on its own line above its field. A group of controls (toggle buttons, a row of fields)
// is not one label's target, so it is a named group instead.
export function Field({ label, children, testId, group = false }: { label: string; children: ComponentChildren; testId?: string; group?: boolean }) {
  const content = (
    <>
      <span class="settings-field__label">{label}</span>
      {children}
    </>
  );
  return group ? (
    <div class="settings-field" role="group" aria-label={label} data-testid={testId}>
      {content}
    </div>
  ) : (
    <label class="settings-field" data-testid={testId}>
      {content}
    </label>
  );
}

interface TextInputProps {
  value: string;
  placeholder?: string;
  onInput: (value: string) => void;
  testId?: string;
  type?: "text" | "password";
}

export function TextInput({ value, placeholder, onInput, testId, type = "text" }: TextInputProps) {
  const shared = {
    class: "settings-input",
    value,
    placeholder,
    spellcheck: false,
    "data-testid": testId,
    onInput: (event: Event) => onInput((event.currentTarget as HTMLInputElement).value),
  };
  // A concealed field that no browser fills in or offers to remember.
  return type === "password" ? <input {...shared} type="password" autocomplete="new-password" /> : <input {...shared} type="text" autocomplete="off" />;
}

interface NumberInputProps {
  // The value shown when the field is drawn first; afterwards the field shows what is typed.
  initial: number;
  min: number;
  max: number;
  onNumber: (value: number) => void;
  // Where an emptied field means "the default" rather than 0: called instead of onNumber(0).
  onEmptied?: () => void;
  testId?: string;
}

// A number input that stores what is typed at every change (an emptied field stores 0) and keeps
// showing the typed text, so a field being emptied does not jump to "0" under the user's hands.
// The range bounds the stepper's arrows only.
export function NumberInput({ initial, min, max, onNumber, onEmptied, testId }: NumberInputProps) {
  const [text, setText] = useState(() => String(initial));
  return (
    <input
      class="settings-input settings-input--number"
      type="number"
      min={min}
      max={max}
      value={text}
      data-testid={testId}
      onInput={(event) => {
        const next = (event.currentTarget as HTMLInputElement).value;
        setText(next);
        if (onEmptied && next.trim() === "") onEmptied();
        else onNumber(typedNumber(next));
      }}
    />
  );
}
