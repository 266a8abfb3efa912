// The settings panel: a working copy of the settings record, taken when the panel opens, edited in
// six tabs and stored only by "Speichern" (the panel stays open). "Abbrechen", "✕" and Escape drop
// unsaved changes and cancel a running connection test. The tab "Agenten-Profile" is the profile
// editor, which changes the profiles at once whatever the panel then does.
//
// Keys never reach the page: the record says per service whether a key is set; a key typed here
// goes to the core with "Speichern" or a connection test, and the core runs the test.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import { PanelOverlay, ResizeGrip, useResizablePanel } from "../shell/panel_frame";
import { closeButton, panelCloseSymbol, unknownError } from "../shell/texts";
import { ProfileEditor } from "./profile_editor";
import type { UnsavedProfile } from "./profile_form";
import { profileNotCreatedNote, profileNotSavedNote } from "./profile_texts";
import {
  activeProvider,
  type CatalogEntry,
  type KeyEdit,
  type KeyEdits,
  type KeyStorage,
  type PageSettings,
  settingsChanges,
  teamPasswordChanges,
  testedConfig,
  withChanges,
  withEntryField,
  withTeamStore,
} from "./settings_record";
import { BehaviorTab, JournalTab, ModelsTab, ProviderTab, type TestState } from "./settings_tabs";
import { TeamTab } from "./team_tab";
import { cancelButton, panelTitle, saveButton, savedNote, tabs } from "./texts";

type TabKey = (typeof tabs)[number]["key"];

const initialSize = { width: 600, height: 600 };
const minimumSize = { width: 480, height: 400 };
const overlayDim = 0.6;

interface Loaded {
  catalog: CatalogEntry[];
  keyStorage: KeyStorage;
  nativeDialogs: boolean;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

let testCount = 0;

// An id the core knows the test by, unique in this page.
function newTestId(): string {
  testCount += 1;
  return `${Date.now().toString(36)}-${testCount}-${Math.random().toString(36).slice(2, 10)}`;
}

// The working copy, the record as last saved (what "Speichern" compares with), and the keys
// typed or removed since then. After a save the working copy is the record as stored, with what
// was stored meanwhile by others, plus any edit made while the save was under way.
function useWorkingCopy() {
  const [working, setWorking] = useState<PageSettings | null>(null);
  const saved = useRef<PageSettings | null>(null);
  const [keyEdits, setKeyEdits] = useState<KeyEdits>({});
  // The team store's password, typed or removed here; like a key it goes only with "Speichern".
  const [teamPassword, setTeamPassword] = useState<KeyEdit | undefined>(undefined);
  const [savedFlag, setSavedFlag] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // Rises with every save, so that fields which keep their own text draw the stored record.
  const [revision, setRevision] = useState(0);
  // Counts the user's edits, so that a save that answers after a later edit sets no saved flag.
  const edits = useRef(0);

  const touched = () => {
    edits.current += 1;
    setSavedFlag(false);
    setFailure(null);
  };
  const edit = useCallback((change: (current: PageSettings) => PageSettings) => {
    setWorking((current) => (current ? change(current) : current));
    touched();
  }, []);
  const editKey = useCallback((provider: string, keyEdit: KeyEdit) => {
    setKeyEdits((current) => ({ ...current, [provider]: keyEdit }));
    touched();
  }, []);
  const editTeamPassword = useCallback((keyEdit: KeyEdit) => {
    setTeamPassword(keyEdit);
    touched();
  }, []);
  const start = useCallback((record: PageSettings) => {
    saved.current = record;
    setWorking(record);
  }, []);

  const save = useCallback(async () => {
    if (!working || !saved.current) return;
    const sentAt = edits.current;
    const sentEdits = keyEdits;
    const sentPassword = teamPassword;
    const sent = working;
    setFailure(null);
    try {
      const changes = [...settingsChanges(saved.current, sent, sentEdits), ...teamPasswordChanges(sentPassword)];
      const stored = await invoke("settings.patch", { changes });
      saved.current = stored;
      setWorking((current) => (current ? withChanges(stored, settingsChanges(sent, current, {})) : current));
      setRevision((count) => count + 1);
      // The keys sent are stored now; a key typed while the save was under way stays.
      setKeyEdits((current) => {
        const left: KeyEdits = {};
        for (const [provider, keyEdit] of Object.entries(current)) if (keyEdit !== sentEdits[provider]) left[provider] = keyEdit;
        return left;
      });
      setTeamPassword((current) => (current === sentPassword ? undefined : current));
      if (edits.current === sentAt) setSavedFlag(true);
    } catch (error) {
      setSavedFlag(false);
      setFailure(messageOf(error) || unknownError);
    }
  }, [working, keyEdits, teamPassword]);

  return { working, keyEdits, teamPassword, savedFlag, failure, revision, setFailure, edit, editKey, editTeamPassword, start, save };
}

// The connection test of the Provider tab, run by the core on the working copy and cancelled by
// its id. A cancelled test (the panel closes) shows nothing.
function useConnectionTest() {
  const [test, setTest] = useState<TestState>({ state: "idle", text: "" });
  const running = useRef<string | null>(null);

  const cancel = useCallback(() => {
    const id = running.current;
    if (id === null) return;
    running.current = null;
    invoke("settings.cancelTest", { testId: id }).catch((error: unknown) => console.warn("[Settings] cancelling the test failed:", error));
  }, []);

  const run = useCallback(async (config: Record<string, unknown>) => {
    const id = newTestId();
    running.current = id;
    setTest({ state: "loading", text: "" });
    try {
      const line = await invoke("settings.testConnection", { testId: id, config });
      if (running.current === id) setTest({ state: "ok", text: line });
    } catch (error) {
      if (running.current !== id || (error instanceof Error && error.name === "AbortError")) return;
      setTest({ state: "error", text: messageOf(error) || unknownError });
    } finally {
      if (running.current === id) running.current = null;
    }
  }, []);

  // A panel that goes away takes its test with it.
  useEffect(() => cancel, [cancel]);
  return { test, run, cancel };
}

export function SettingsPanel({ level, onClose }: { level: number; onClose: () => void }) {
  const { size, startResize } = useResizablePanel(initialSize, minimumSize);
  const [tab, setTab] = useState<TabKey>("provider");
  // A profile form with input that "Speichern" does not store: the saved note says so instead.
  const [unsavedProfile, setUnsavedProfile] = useState<UnsavedProfile>(null);
  const [loaded, setLoaded] = useState<Loaded | null>(null);
  const copy = useWorkingCopy();
  const connection = useConnectionTest();
  const { start, setFailure } = copy;

  useEffect(() => {
    let open = true;
    Promise.all([
      invoke("settings.get"),
      invoke("settings.modelCatalog"),
      invoke("settings.keyStorage"),
      invoke("app.info"),
    ]).then(
      ([settings, catalog, keyStorage, info]) => {
        if (!open) return;
        start(settings);
        setLoaded({ catalog, keyStorage, nativeDialogs: info.nativeDialogs === true });
      },
      (error: unknown) => open && setFailure(messageOf(error)),
    );
    return () => {
      open = false;
    };
  }, [start, setFailure]);

  const { cancel } = connection;
  const close = useCallback(() => {
    cancel();
    onClose();
  }, [cancel, onClose]);

  const { working, keyEdits, edit, editKey } = copy;
  const provider = working ? activeProvider(working) : "";
  const editFields = useCallback((changes: Partial<PageSettings>) => edit((current) => ({ ...current, ...changes })), [edit]);

  const content = () => {
    if (tab === "profiles") return <ProfileEditor onUnsaved={setUnsavedProfile} />;
    if (!working || !loaded) return null;
    switch (tab) {
      case "provider":
        return (
          <ProviderTab
            working={working}
            keyEdit={keyEdits[provider]}
            catalog={loaded.catalog}
            keyStorage={loaded.keyStorage}
            test={connection.test}
            onProvider={(name) => editFields({ activeProvider: name })}
            onEntryField={(field, value) => edit((current) => withEntryField(current, activeProvider(current), field, value))}
            onKeyEdit={(keyEdit) => editKey(provider, keyEdit)}
            // An emptied field (undefined) removes the member, and the default applies.
            onOllama={(field, value) => edit((current) => ({ ...current, ollamaConfig: { ...(current.ollamaConfig ?? {}), [field]: value } }))}
            onTest={() => void connection.run(testedConfig(working, keyEdits))}
          />
        );
      case "models":
        return <ModelsTab working={working} catalog={loaded.catalog} onEdit={editFields} onChange={edit} />;
      case "behavior":
        return <BehaviorTab working={working} onEdit={editFields} />;
      case "journal":
        return <JournalTab working={working} nativeDialogs={loaded.nativeDialogs} onEdit={editFields} />;
      case "team":
        return (
          <TeamTab
            working={working}
            password={copy.teamPassword}
            onEdit={(changes) => edit((current) => withTeamStore(current, changes))}
            onPassword={copy.editTeamPassword}
          />
        );
    }
  };

  return (
    // Escape closes the panel from anywhere in the window (unless a panel lies over it).
    <PanelOverlay level={level} dim={overlayDim} testId="settings-panel" onEscape={close} ready={working !== null && loaded !== null}>
      <div class="panel-frame settings" role="dialog" aria-label={panelTitle} style={{ width: `${size.width}px`, height: `${size.height}px` }}>
        <div class="settings__header">
          <span class="settings__title">{panelTitle}</span>
          <button type="button" class="settings__close" aria-label={closeButton} onClick={close} data-testid="settings-close" data-panel-close>
            {panelCloseSymbol}
          </button>
        </div>
        <div class="settings__tabs" role="tablist">
          {tabs.map(({ key, label }) => (
            <button
              type="button"
              role="tab"
              key={key}
              aria-selected={key === tab}
              class={`settings__tab${key === tab ? " settings__tab--active" : ""}`}
              onClick={() => setTab(key)}
              data-testid={`tab-button-${key}`}
            >
              {label}
            </button>
          ))}
        </div>
        <div class="settings__content" key={tab === "profiles" ? "profiles" : `record-${copy.revision}`}>
          {content()}
        </div>
        <div class="settings__footer">
          <button type="button" class="settings-button" onClick={close} data-testid="settings-cancel">
            {cancelButton}
          </button>
          <div class="settings__footer-end">
            {copy.failure !== null && (
              <span class="settings__failure" title={copy.failure} data-testid="settings-failure">
                {copy.failure}
              </span>
            )}
            {copy.savedFlag && (
              <span class={unsavedProfile ? "settings__failure profile-unsaved-note" : "settings__saved"} data-testid="settings-saved">
                {unsavedProfile === "new" ? profileNotCreatedNote : unsavedProfile === "edit" ? profileNotSavedNote : savedNote}
              </span>
            )}
            <button type="button" class="settings__save" disabled={!working} onClick={() => void copy.save()} data-testid="settings-save">
              {saveButton}
            </button>
          </div>
        </div>
        <ResizeGrip onMouseDown={startResize} />
      </div>
    </PanelOverlay>
  );
}
