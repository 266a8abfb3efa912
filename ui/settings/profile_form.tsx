// The form of a new or an edited custom profile. It edits a working copy; "Erstellen" or
// "Speichern" hands it to the core's profile store, "Profil löschen" deletes the stored profile
// after a yes/no question (the desktop's dialog in the window, the form's own question in a
// browser tab, which has no dialog of the desktop).

import { useEffect, useRef, useState } from "preact/hooks";
import { isDesktop } from "../shell/bridge";
import { askYesNo } from "../shell/desktop_shell";
import { fillText } from "../shell/session_labels";
import { addProfile, deleteProfile, updateProfile, type ProfileDraft } from "./profile_records";
import {
  cancelButton,
  createButton,
  deleteButton,
  deleteQuestionFailedTemplate,
  deleteQuestionTemplate,
  descriptionLabel,
  descriptionPlaceholder,
  emojiLabel,
  maxTokensHint,
  maxTokensLabel,
  nameLabel,
  namePlaceholder,
  noButton,
  promptALabel,
  promptBLabel,
  saveButton,
  temperatureHigh,
  temperatureLow,
  temperatureTemplate,
  yesButton,
} from "./profile_texts";

// Two decimals, as the label shows the slider; none while the profile has no temperature of its own.
export function temperatureLabel(temperature: number | null | undefined): string {
  return fillText(temperatureTemplate, { value: typeof temperature === "number" ? temperature.toFixed(2) : "–" });
}

// The typed text read as a whole number; an emptied field has none, and the profile then has no
// token limit of its own (its agent turns use the service's).
export function tokensFromField(text: string): number | null {
  const tokens = Number.parseInt(text, 10);
  return Number.isNaN(tokens) ? null : tokens;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

interface ProfileFormProps {
  initial: ProfileDraft;
  // The stored profile being edited (its id and name as stored); none for a new profile.
  stored?: { id: string; name: string };
  onClose: () => void;
  // Told whether the form holds what the settings panel's "Speichern" does not store: "new" while
  // a new profile is open, "edit" while an edited one differs from the stored one, else null.
  onUnsaved?: (unsaved: UnsavedProfile) => void;
}

export type UnsavedProfile = "new" | "edit" | null;

// Whether the working copy differs from what the form started from.
export function draftChanged(initial: ProfileDraft, draft: ProfileDraft): boolean {
  return JSON.stringify(initial) !== JSON.stringify(draft);
}

export function ProfileForm({ initial, stored, onClose, onUnsaved }: ProfileFormProps) {
  const [draft, setDraft] = useState<ProfileDraft>(initial);
  const [working, setWorking] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const [asking, setAsking] = useState(false);
  // The field keeps the text as typed (a number field reads "12." as empty while it is typed);
  // the working copy holds the whole number read from it.
  const [tokensText, setTokensText] = useState(initial.maxTokens == null ? "" : String(initial.maxTokens));
  const change = <K extends keyof ProfileDraft>(member: K, value: ProfileDraft[K]) =>
    setDraft((current) => ({ ...current, [member]: value }));

  // A store call, then back to the list; a refusal stays in the form with the core's text.
  const run = async (write: () => Promise<unknown>) => {
    setWorking(true);
    setFailure(null);
    try {
      await write();
      onClose();
    } catch (error) {
      setFailure(messageOf(error));
      setWorking(false);
    }
  };
  const confirm = () => void run(() => (stored ? updateProfile(stored.id, draft) : addProfile(draft)));
  const remove = () => {
    if (!stored) return;
    if (!isDesktop()) {
      setAsking(true);
      return;
    }
    const question = fillText(deleteQuestionTemplate, { name: stored.name });
    setFailure(null);
    askYesNo(question).then(
      (yes) => {
        if (yes) void run(() => deleteProfile(stored.id));
      },
      // A dialog the host could not show leaves the profile as it is and says why in the form.
      (error: unknown) => setFailure(fillText(deleteQuestionFailedTemplate, { message: messageOf(error) })),
    );
  };
  const canConfirm = draft.name.trim() !== "" && !working;
  const unsaved: UnsavedProfile = stored ? (draftChanged(initial, draft) ? "edit" : null) : "new";
  const tell = useRef(onUnsaved);
  tell.current = onUnsaved;
  useEffect(() => tell.current?.(unsaved), [unsaved]);
  // A form that closes holds nothing any more.
  useEffect(() => () => tell.current?.(null), []);

  return (
    <div class="profile-form" data-testid="profile-form">
      <div class="profile-form__row">
        <label class="profile-field profile-form__emoji">
          <span class="settings-field__label">{emojiLabel}</span>
          <input
            type="text"
            class="settings-input profile-form__emoji-input"
            maxLength={2}
            value={draft.emoji}
            onInput={(event) => change("emoji", event.currentTarget.value)}
          />
        </label>
        <label class="profile-field profile-form__grow">
          <span class="settings-field__label">{nameLabel}</span>
          <input
            type="text"
            class="settings-input"
            value={draft.name}
            placeholder={namePlaceholder}
            autocomplete="off"
            onInput={(event) => change("name", event.currentTarget.value)}
          />
        </label>
      </div>
      <label class="profile-field">
        <span class="settings-field__label">{descriptionLabel}</span>
        <input
          type="text"
          class="settings-input"
          value={draft.description}
          placeholder={descriptionPlaceholder}
          autocomplete="off"
          onInput={(event) => change("description", event.currentTarget.value)}
        />
      </label>
      <div class="profile-form__row">
        <label class="profile-field profile-form__grow">
          <span class="settings-field__label" data-testid="temperature-label">
            {temperatureLabel(draft.temperature)}
          </span>
          <input
            type="range"
            class="profile-form__slider"
            min={0}
            max={1}
            step={0.05}
            value={draft.temperature ?? ""}
            onInput={(event) => change("temperature", Number(event.currentTarget.value))}
          />
          <span class="profile-form__slider-ends">
            <span>{temperatureLow}</span>
            <span>{temperatureHigh}</span>
          </span>
        </label>
        <label class="profile-field">
          <span class="settings-field__label">{maxTokensLabel}</span>
          <input
            type="number"
            class="settings-input profile-form__tokens"
            min={512}
            max={16384}
            step={256}
            value={tokensText}
            onInput={(event) => {
              const text = event.currentTarget.value;
              setTokensText(text);
              change("maxTokens", tokensFromField(text));
            }}
          />
          <span class="profile-form__hint">{maxTokensHint}</span>
        </label>
      </div>
      <label class="profile-field">
        <span class="settings-field__label">{promptALabel}</span>
        <textarea
          class="settings-input profile-form__prompt"
          rows={8}
          value={draft.systemPromptA ?? ""}
          onInput={(event) => change("systemPromptA", event.currentTarget.value)}
        />
      </label>
      <label class="profile-field">
        <span class="settings-field__label">{promptBLabel}</span>
        <textarea
          class="settings-input profile-form__prompt"
          rows={8}
          value={draft.systemPromptB ?? ""}
          onInput={(event) => change("systemPromptB", event.currentTarget.value)}
        />
      </label>
      {failure && (
        <div class="profile-form__failure" data-testid="profile-form-failure">
          {failure}
        </div>
      )}
      {asking && stored ? (
        <div class="profile-form__footer profile-form__question" role="alertdialog" data-testid="delete-question">
          <span class="profile-form__question-text">{fillText(deleteQuestionTemplate, { name: stored.name })}</span>
          <span class="profile-form__actions">
            <button type="button" class="profile-button" onClick={() => setAsking(false)}>
              {noButton}
            </button>
            <button
              type="button"
              class="profile-button profile-button--danger"
              onClick={() => {
                setAsking(false);
                void run(() => deleteProfile(stored.id));
              }}
            >
              {yesButton}
            </button>
          </span>
        </div>
      ) : (
        <div class="profile-form__footer">
          {stored && (
            <button type="button" class="profile-button profile-button--danger" disabled={working} onClick={remove}>
              {deleteButton}
            </button>
          )}
          <span class="profile-form__actions">
            <button type="button" class="profile-button" onClick={onClose}>
              {cancelButton}
            </button>
            <button type="button" class="profile-button profile-button--confirm" disabled={!canConfirm} onClick={confirm}>
              {stored ? saveButton : createButton}
            </button>
          </span>
        </div>
      )}
    </div>
  );
}
