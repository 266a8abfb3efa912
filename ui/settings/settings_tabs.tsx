// The tabs "Provider", "Modelle", "Verhalten" and "Journal" of the settings panel. Each draws the
// working copy and reports every edit; the panel keeps the state.

import { useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import { pickFolder } from "../shell/desktop_shell";
import { fillText } from "../shell/session_labels";
import { BaseUrlNote } from "./base_url_note";
import { ModelsTabAdditions } from "./role_models_table";
import { ServerModels } from "./server_models";
import { Field, NumberInput, TextInput } from "./settings_fields";
import {
  activeProvider,
  type CatalogEntry,
  entryOf,
  hasKey,
  type KeyEdit,
  type KeyStorage,
  type PageSettings,
  similarityShown,
  similarityStored,
} from "./settings_record";
import {
  agentModelLabel,
  agentModelPlaceholder,
  apiKeyLabel,
  baseUrlLabel,
  behaviorFields,
  chooseFolder,
  dialogFailed,
  errorPrefix,
  folderDialogTitle,
  journalToggleLabel,
  journalToggleText,
  keyFromEnvironmentPlaceholder,
  keyPlaceholders,
  keysInEnvironment,
  keysInKeyring,
  keyStoredPlaceholder,
  modelLabel,
  modelsExplanation,
  modelsLink,
  noFolder,
  okPrefix,
  ollamaHostLabel,
  ollamaPortLabel,
  outputFolderLabel,
  providerLabel,
  removeKeyButton,
  removeKeyTooltip,
  sessionsPath,
  sessionsPathAfter,
  sessionsPathBefore,
  teacherModelLabel,
  teacherModelPlaceholder,
  testButton,
  testingText,
} from "./texts";

// "idle" before the first test; "loading" while one runs; then "ok" or "error" with its line.
export interface TestState {
  state: "idle" | "loading" | "ok" | "error";
  text: string;
}

type Edit = (changes: Partial<PageSettings>) => void;

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

interface ProviderTabProps {
  working: PageSettings;
  keyEdit: KeyEdit | undefined;
  catalog: CatalogEntry[];
  keyStorage: KeyStorage | null;
  test: TestState;
  onProvider: (provider: string) => void;
  onEntryField: (field: string, value: unknown) => void;
  onKeyEdit: (edit: KeyEdit) => void;
  onOllama: (field: "host" | "port", value: string | number | undefined) => void;
  onTest: () => void;
}

// Where keys are kept, in one muted line: the keyring, or this run only, with the variable that
// keeps a service's key instead.
function keyStorageLine(storage: KeyStorage | null, provider: string): string {
  if (!storage) return "";
  if (storage.persistent) return keysInKeyring;
  const variable = storage.environmentVariables[provider];
  return variable ? `${storage.warning} ${fillText(keysInEnvironment, { variable })}` : storage.warning;
}

function keyPlaceholder(provider: string, entry: ReturnType<typeof entryOf>, edit: KeyEdit | undefined, storage: KeyStorage | null) {
  if (entry.keySet && !edit?.removed) {
    const variable = storage?.environmentVariables[provider];
    if (entry.keyFromEnvironment && variable) return fillText(keyFromEnvironmentPlaceholder, { variable });
    return keyStoredPlaceholder;
  }
  return keyPlaceholders[provider] ?? "";
}

export function TestRow({ test, disabled, noKey, onTest }: { test: TestState; disabled: boolean; noKey: boolean; onTest: () => void }) {
  const loading = test.state === "loading";
  const variant = loading ? "loading" : noKey ? "no-key" : "ready";
  return (
    <div class="settings-test">
      <button type="button" class={`settings-test__button settings-test__button--${variant}`} disabled={disabled} onClick={onTest} data-testid="test-button">
        {loading ? (
          <>
            <span class="settings-test__spinner" data-testid="test-spinner" />
            {testingText}
          </>
        ) : (
          testButton
        )}
      </button>
      {(test.state === "ok" || test.state === "error") && (
        <span class={`settings-test__result settings-test__result--${test.state}`} title={test.text} data-testid="test-result">
          {(test.state === "ok" ? okPrefix : errorPrefix) + test.text}
        </span>
      )}
    </div>
  );
}

export function ProviderTab(props: ProviderTabProps) {
  const { working, keyEdit, catalog, keyStorage, test } = props;
  const provider = activeProvider(working);
  const entry = entryOf(working, provider);
  const model = text(entry.model);
  const catalogEntry = catalog.find((candidate) => candidate.provider === provider);
  const needsKey = provider !== "Ollama";
  const keyPresent = hasKey(entry, keyEdit);
  const ollama = working.ollamaConfig ?? {};
  const removable = entry.keySet === true && !entry.keyFromEnvironment && !keyEdit?.removed;

  return (
    <div class="settings-tab" data-testid="tab-provider">
      <Field label={providerLabel} group>
        <div class="settings-toggles">
          {catalog.map(({ provider: name }) => (
            <button
              type="button"
              key={name}
              class={`settings-toggle${name === provider ? " settings-toggle--selected" : ""}`}
              aria-pressed={name === provider}
              onClick={() => props.onProvider(name)}
              data-testid={`provider-${name}`}
            >
              {name}
            </button>
          ))}
        </div>
      </Field>

      <Field label={apiKeyLabel} group>
        <div class="settings-key">
          <TextInput
            type="password"
            value={keyEdit?.typed ?? ""}
            placeholder={keyPlaceholder(provider, entry, keyEdit, keyStorage)}
            onInput={(typed) => props.onKeyEdit({ typed, removed: keyEdit?.removed ?? false })}
            testId="api-key"
          />
          {removable && (
            <button
              type="button"
              class="settings-key__remove"
              title={removeKeyTooltip}
              onClick={() => props.onKeyEdit({ typed: "", removed: true })}
              data-testid="remove-key"
            >
              {removeKeyButton}
            </button>
          )}
        </div>
        <span class="settings-note" data-testid="key-storage">
          {keyStorageLine(keyStorage, provider)}
        </span>
      </Field>

      <Field label={modelLabel}>
        <TextInput value={model} placeholder={catalogEntry?.defaultModel} onInput={(value) => props.onEntryField("model", value)} testId="model" />
      </Field>
      {catalogEntry && (
        <>
          <a class="settings-link" href={catalogEntry.overviewUrl} target="_blank" rel="noopener noreferrer" data-testid="models-link">
            {fillText(modelsLink, { provider })}
          </a>
          <div class="settings-chips">
            {catalogEntry.models.map(({ id, label }) => (
              <button
                type="button"
                key={id}
                class={`settings-chip${id === model ? " settings-chip--selected" : ""}`}
                title={label}
                onClick={() => props.onEntryField("model", id)}
                data-testid="model-chip"
              >
                {id}
              </button>
            ))}
          </div>
        </>
      )}
      <ServerModels provider={provider} working={working} keyEdit={keyEdit} model={model} onChoose={(id) => props.onEntryField("model", id)} />

      {needsKey ? (
        <Field label={baseUrlLabel}>
          <TextInput
            value={text(entry.baseUrl)}
            placeholder={catalogEntry?.publicAddress}
            // An emptied field means the public address again: the member is left out.
            onInput={(value) => props.onEntryField("baseUrl", value === "" ? undefined : value)}
            testId="base-url"
          />
          <BaseUrlNote provider={provider} baseUrl={text(entry.baseUrl)} hasKey={keyPresent} />
        </Field>
      ) : (
        <div class="settings-row">
          <Field label={ollamaHostLabel}>
            <TextInput
              value={text(ollama.host)}
              placeholder="localhost"
              // An emptied field means the default host again: the member is left out.
              onInput={(value) => props.onOllama("host", value.trim() === "" ? undefined : value)}
              testId="ollama-host"
            />
          </Field>
          <Field label={ollamaPortLabel}>
            <NumberInput
              initial={typeof ollama.port === "number" ? ollama.port : 11434}
              min={1}
              max={65535}
              onNumber={(value) => props.onOllama("port", value)}
              onEmptied={() => props.onOllama("port", undefined)}
              testId="ollama-port"
            />
          </Field>
        </div>
      )}

      <TestRow test={test} disabled={test.state === "loading" || (needsKey && !keyPresent)} noKey={needsKey && !keyPresent} onTest={props.onTest} />
    </div>
  );
}

export function ModelsTab({ working, catalog, onEdit, onChange }: { working: PageSettings; catalog: CatalogEntry[]; onEdit: Edit; onChange: (change: (current: PageSettings) => PageSettings) => void }) {
  return (
    <div class="settings-tab" data-testid="tab-models">
      <p class="settings-explanation">{modelsExplanation}</p>
      <Field label={agentModelLabel}>
        <TextInput value={text(working.agentModel)} placeholder={agentModelPlaceholder} onInput={(value) => onEdit({ agentModel: value })} testId="agent-model" />
      </Field>
      <Field label={teacherModelLabel}>
        <TextInput
          value={text(working.teacherModel)}
          placeholder={teacherModelPlaceholder}
          onInput={(value) => onEdit({ teacherModel: value })}
          testId="teacher-model"
        />
      </Field>
      <ModelsTabAdditions working={working} catalog={catalog} onChange={onChange} />
    </div>
  );
}

export function BehaviorTab({ working, onEdit }: { working: PageSettings; onEdit: Edit }) {
  return (
    <div class="settings-tab" data-testid="tab-behavior">
      {behaviorFields.map(({ field, label, min, max, hint }) => {
        const stored = typeof working[field] === "number" ? (working[field] as number) : 0;
        const similarity = field === "similarityThreshold";
        return (
          <Field label={label} key={field}>
            <div class="settings-number">
              <NumberInput
                initial={similarity ? similarityShown(stored) : stored}
                min={min}
                max={max}
                onNumber={(value) => onEdit({ [field]: similarity ? similarityStored(value) : value })}
                testId={`field-${field}`}
              />
              <span class="settings-number__hint">{hint}</span>
            </div>
          </Field>
        );
      })}
    </div>
  );
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function JournalTab({ working, nativeDialogs, onEdit }: { working: PageSettings; nativeDialogs: boolean; onEdit: Edit }) {
  const enabled = working.writeJournal !== false;
  const outputPath = text(working.outputPath);
  const [choosing, setChoosing] = useState(false);

  const choose = async () => {
    setChoosing(true);
    try {
      const path = await pickFolder(folderDialogTitle);
      if (path) onEdit({ outputPath: path });
    } catch (error) {
      console.error(dialogFailed, error);
      void invoke("app.log", { level: "error", message: `${dialogFailed} ${messageOf(error)}` });
    } finally {
      setChoosing(false);
    }
  };

  return (
    <div class="settings-tab" data-testid="tab-journal">
      <Field label={journalToggleLabel}>
        <span class="settings-check">
          <input type="checkbox" checked={enabled} onChange={(event) => onEdit({ writeJournal: (event.currentTarget as HTMLInputElement).checked })} data-testid="journal-enabled" />
          {journalToggleText}
        </span>
      </Field>
      {enabled && (
        <>
          <Field label={outputFolderLabel} group>
            <div class="settings-folder">
              {nativeDialogs ? (
                <>
                  <span class={`settings-folder__box${outputPath ? "" : " settings-folder__box--empty"}`} title={outputPath} data-testid="output-path">
                    {outputPath || noFolder}
                  </span>
                  <button type="button" class="settings-button" disabled={choosing} onClick={() => void choose()} data-testid="choose-folder">
                    {chooseFolder}
                  </button>
                </>
              ) : (
                // No native dialog (a browser tab): the path is typed.
                <TextInput value={outputPath} placeholder={noFolder} onInput={(value) => onEdit({ outputPath: value })} testId="output-path-field" />
              )}
            </div>
          </Field>
          {outputPath && (
            <p class="settings-sessions-path" data-testid="sessions-path">
              {sessionsPathBefore}
              <code>{fillText(sessionsPath, { outputPath })}</code>
              {sessionsPathAfter}
            </p>
          )}
        </>
      )}
    </div>
  );
}
