// The settings record as the panel edits it. The core sends it without keys: each service's entry
// says only whether a key is set (`keySet`) and whether it came from the environment. The panel's
// working copy is that record with the user's edits; the keys the user types or removes are kept
// beside it and go to the core only with "Speichern" (or a connection test), never back.

export interface ProviderEntry {
  model?: string | null;
  maxTokens?: number | null;
  temperature?: number | null;
  baseUrl?: string | null;
  keySet?: boolean;
  keyFromEnvironment?: boolean;
  [member: string]: unknown;
}

export interface OllamaEntry {
  host?: string | null;
  port?: number | null;
  [member: string]: unknown;
}

export interface PageSettings {
  activeProvider?: string | null;
  providerConfigs?: Record<string, ProviderEntry> | null;
  ollamaConfig?: OllamaEntry | null;
  [member: string]: unknown;
}

// What the user did to a service's key in this panel: typed a new one, or removed the stored one.
export interface KeyEdit {
  typed: string;
  removed: boolean;
}

export type KeyEdits = Record<string, KeyEdit>;

export interface CatalogEntry {
  provider: string;
  defaultModel: string;
  overviewUrl: string;
  // Where requests go without a "Basis-URL" (empty for Ollama): the field's placeholder.
  publicAddress: string;
  models: { id: string; label: string }[];
  // List prices in USD per million tokens by model id, and when they held.
  prices?: Record<string, { input: number; output: number }>;
  pricesAsOf?: string;
}

export interface KeyStorage {
  persistent: boolean;
  warning: string;
  environmentVariables: Record<string, string>;
}

// The members of an entry that only the page sees; the core refuses them.
const pageOnlyMembers = ["keySet", "keyFromEnvironment"];

// The entry shown for a service that the record has no entry for; the first edit creates it.
export const defaultEntry: ProviderEntry = { model: "", maxTokens: 4096, temperature: 0.7, keySet: false, keyFromEnvironment: false };

export function activeProvider(settings: PageSettings): string {
  return settings.activeProvider ?? "Claude";
}

export function entryOf(settings: PageSettings, provider: string): ProviderEntry {
  return settings.providerConfigs?.[provider] ?? defaultEntry;
}

// The working copy with one field of a service's entry changed; the entry replaces the old one.
export function withEntryField(settings: PageSettings, provider: string, field: string, value: unknown): PageSettings {
  const entry = { ...entryOf(settings, provider), [field]: value };
  return { ...settings, providerConfigs: { ...(settings.providerConfigs ?? {}), [provider]: entry } };
}

// Whether the service's field shows a key: one typed now, or a stored one not removed here.
export function hasKey(entry: ProviderEntry, edit: KeyEdit | undefined): boolean {
  if (edit && edit.typed.trim() !== "") return true;
  return entry.keySet === true && !edit?.removed;
}

// The `apiKey` member an entry carries to the core: a typed key (blanks alone are none), "" for a
// removed one, else none, so that the core keeps the key it holds.
function keyMember(edit: KeyEdit | undefined): { apiKey?: string } {
  if (!edit) return {};
  if (edit.typed.trim() !== "") return { apiKey: edit.typed };
  return edit.removed ? { apiKey: "" } : {};
}

function coreEntry(entry: ProviderEntry, edit: KeyEdit | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [member, value] of Object.entries(entry)) if (!pageOnlyMembers.includes(member)) out[member] = value;
  return { ...out, ...keyMember(edit) };
}

function keyEdited(edit: KeyEdit | undefined): boolean {
  return keyMember(edit).apiKey !== undefined;
}

// The fields that "Speichern" sends: those the user changed since the panel opened (or last
// saved), each whole, as the store lays a partial record over the stored one. A field nobody
// touched is not sent, so a change another process made meanwhile stays.
export function changedFields(saved: PageSettings, working: PageSettings, edits: KeyEdits): Record<string, unknown> {
  const changes: Record<string, unknown> = {};
  for (const [field, value] of Object.entries(working)) {
    if (field === "providerConfigs") continue;
    if (JSON.stringify(value) !== JSON.stringify(saved[field])) changes[field] = value;
  }
  const configs = working.providerConfigs ?? {};
  // A key typed for a service without an entry creates the entry, as any first edit does.
  const keyed = Object.keys(edits).filter((provider) => keyEdited(edits[provider]));
  const configsChanged = JSON.stringify(working.providerConfigs) !== JSON.stringify(saved.providerConfigs) || keyed.length > 0;
  if (configsChanged) {
    const out: Record<string, unknown> = {};
    for (const provider of new Set([...Object.keys(configs), ...keyed]))
      out[provider] = coreEntry(entryOf(working, provider), edits[provider]);
    changes.providerConfigs = out;
  }
  return changes;
}

// What a connection test runs on: the working copy's active service (with the key typed here, if
// any) and its address. The core lays it over the stored record and adds the key it holds.
export function testedConfig(working: PageSettings, edits: KeyEdits): Record<string, unknown> {
  const provider = activeProvider(working);
  const config: Record<string, unknown> = { activeProvider: provider };
  const entry = working.providerConfigs?.[provider] ?? (keyEdited(edits[provider]) ? entryOf(working, provider) : undefined);
  config.providerConfigs = entry ? { [provider]: coreEntry(entry, edits[provider]) } : {};
  if (working.ollamaConfig) config.ollamaConfig = working.ollamaConfig;
  return config;
}

// After a save: the key states as the core now holds them, for the services the record has.
export function withKeyStates(working: PageSettings, stored: PageSettings): PageSettings {
  if (!working.providerConfigs && !stored.providerConfigs) return working;
  const configs: Record<string, ProviderEntry> = {};
  // An entry the save created (a key typed for a service without one) joins the working copy.
  const providers = new Set([...Object.keys(working.providerConfigs ?? {}), ...Object.keys(stored.providerConfigs ?? {})]);
  for (const provider of providers) {
    const now = stored.providerConfigs?.[provider];
    const entry = working.providerConfigs?.[provider] ?? now;
    if (!entry) continue;
    configs[provider] = { ...entry, keySet: now?.keySet === true, keyFromEnvironment: now?.keyFromEnvironment === true };
  }
  return { ...working, providerConfigs: configs };
}

// A number field stores what is typed; an emptied field stores 0.
export function typedNumber(text: string): number {
  if (text.trim() === "") return 0;
  const value = Number(text);
  return Number.isNaN(value) ? 0 : value;
}

// The similarity threshold is shown in percent, rounded half up, and stored as a fraction.
export function similarityShown(value: number): number {
  return Math.round(value * 100);
}

export function similarityStored(typed: number): number {
  return typed / 100;
}
