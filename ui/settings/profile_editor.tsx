// The tab "Agenten-Profile" of the settings panel: which profile and name each agent uses, and the
// custom profiles. It changes the profile store at once, whatever the panel then saves.

import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import { useCoreValue } from "../shell/live_hooks";
import { ProfileCard } from "./profile_card";
import { ProfileForm, type UnsavedProfile } from "./profile_form";
import { PromptViewer } from "./profile_prompt_viewer";
import {
  findProfile,
  loadTemplate,
  profilesCommand,
  profilesEvent,
  type ProfileDraft,
  type ProfilesState,
} from "./profile_records";
import { AgentSlotPicker } from "./profile_slot_picker";
import { fillText } from "../shell/session_labels";
import { allProfiles, builtinLabel, customLabel, newProfileButton, profilesLoadFailedTemplate, viewPromptsButton } from "./profile_texts";

// What the tab shows; dropped with the tab.
type Mode = { kind: "list" } | { kind: "new"; template: ProfileDraft } | { kind: "edit"; id: string } | { kind: "view"; id: string };

const listMode: Mode = { kind: "list" };

// The profile that an edit or a view shows, while the store still has it (a custom one to edit).
function shownProfile(mode: Mode, state: ProfilesState) {
  if (mode.kind !== "edit" && mode.kind !== "view") return undefined;
  const profile = findProfile(state, mode.id);
  return mode.kind === "edit" && profile?.isBuiltin ? undefined : profile;
}

function ProfileList({ state, onMode }: { state: ProfilesState; onMode: (mode: Mode) => void }) {
  const builtin = state.profiles.filter((profile) => profile.isBuiltin);
  const custom = state.profiles.filter((profile) => !profile.isBuiltin);
  const startNew = () =>
    loadTemplate()
      .then((template) => onMode({ kind: "new", template }))
      .catch((error: unknown) => {
        const message = error instanceof Error ? error.message : String(error);
        void invoke("app.log", { level: "error", message: `profiles.template: ${message}` });
      });

  return (
    <div class="profile-list">
      <AgentSlotPicker state={state} />
      <div class="profile-list__header">
        <span class="profile-list__title">{allProfiles}</span>
        <button type="button" class="profile-list__new" onClick={() => void startNew()}>
          {newProfileButton}
        </button>
      </div>
      <div class="profile-list__group">{builtinLabel}</div>
      {builtin.map((profile) => (
        <div class="profile-list__row" key={profile.id}>
          <ProfileCard profile={profile} state={state} />
          <button type="button" class="profile-list__view" onClick={() => onMode({ kind: "view", id: profile.id })}>
            {viewPromptsButton}
          </button>
        </div>
      ))}
      {custom.length > 0 && <div class="profile-list__group">{customLabel}</div>}
      {custom.map((profile) => (
        <div class="profile-list__row" key={profile.id}>
          <ProfileCard profile={profile} state={state} onEdit={() => onMode({ kind: "edit", id: profile.id })} />
        </div>
      ))}
    </div>
  );
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

// `onUnsaved` hears whether the open form holds what the settings panel's "Speichern" does not store.
export function ProfileEditor({ onUnsaved }: { onUnsaved?: (unsaved: UnsavedProfile) => void }) {
  // Profiles that cannot be read are said in the tab; the rest of the window goes on.
  const [loadFailure, setLoadFailure] = useState<string | null>(null);
  const failed = useCallback((error: unknown) => setLoadFailure(messageOf(error)), []);
  const state = useCoreValue(profilesCommand, profilesEvent, failed);
  const [mode, setMode] = useState<Mode>(listMode);
  const toList = () => setMode(listMode);
  const profile = state ? shownProfile(mode, state) : undefined;
  // A profile that is gone (deleted here or by another window) leaves its form or view at once.
  const gone = state !== null && (mode.kind === "edit" || mode.kind === "view") && !profile;
  useEffect(() => {
    if (gone) toList();
  }, [gone]);

  let content = null;
  if (state) {
    if (mode.kind === "new") content = <ProfileForm initial={mode.template} onClose={toList} onUnsaved={onUnsaved} />;
    else if (mode.kind === "edit" && profile)
      content = (
        <ProfileForm key={profile.id} initial={profile} stored={{ id: profile.id, name: profile.name }} onClose={toList} onUnsaved={onUnsaved} />
      );
    else if (mode.kind === "view" && profile) content = <PromptViewer key={profile.id} profile={profile} onClose={toList} />;
    else content = <ProfileList state={state} onMode={setMode} />;
  } else if (loadFailure !== null) {
    content = (
      <div class="profile-editor__failure" role="alert" data-testid="profiles-load-failure">
        {fillText(profilesLoadFailedTemplate, { message: loadFailure })}
      </div>
    );
  }
  return (
    <div class="profile-editor" data-testid="profile-editor">
      {content}
    </div>
  );
}
