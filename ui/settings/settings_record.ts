// The settings record as the panel edits it. The core sends it without keys: each service's entry
// says only whether a key is set (`keySet`) and whether it came from the environment. The panel's
// working copy is that record with the user's edits; the keys the user types or removes are kept
// beside it and go to the core only with "Speichern" (or a connection test), never back.

import type { ProviderEntry, OllamaEntry, PageSettings, CatalogEntry, KeyStorage, SettingsChange, TeamStoreEntry } from "../shell/bridge_contract";

export type { ProviderEntry, OllamaEntry, PageSettings, CatalogEntry, KeyStorage, SettingsChange, TeamStoreEntry };

// What the user did to a service's key in this panel: typed a new one, or removed the stored one.
export interface KeyEdit {
  typed: string;
  removed: boolean;
}

export type KeyEdits = Record<string, KeyEdit>;

// The members of an entry that only the page sees; the core refuses them.
const pageOnlyMembers = ["keySet", "keyFromEnvironment"];
// The same of the team store's entry.
const teamPageOnlyMembers = ["hasPassword"];

// The team store's entry as the panel edits it; the core says only whether a password is stored.
export function teamStoreOf(settings: PageSettings): TeamStoreEntry {
  return settings.teamStore ?? {};
}

// The working copy with members of the team store's entry changed.
export function withTeamStore(settings: PageSettings, changes: TeamStoreEntry): PageSettings {
  return { ...settings, teamStore: { ...teamStoreOf(settings), ...changes } };
}

// The team store's password as "Speichern" sends it: typed, removed (""), or none (kept).
export function teamPasswordChanges(edit: KeyEdit | undefined): SettingsChange[] {
  const password = keyMember(edit).apiKey;
  return password === undefined ? [] : [{ path: ["teamStore", "password"], value: password }];
}
// The members of a service's entry and of the Ollama server that the core reads; a stored record
// may hold others (from a newer version, say), which the page leaves where they are.
const providerMembers = ["apiKey", "model", "maxTokens", "temperature", "baseUrl"];
const ollamaMembers = ["host", "port", "model", "maxTokens", "temperature"];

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

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function known(record: Record<string, unknown>, members: string[]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [member, value] of Object.entries(record)) if (members.includes(member)) out[member] = value;
  return out;
}

function keyEdited(edit: KeyEdit | undefined): boolean {
  return keyMember(edit).apiKey !== undefined;
}

// A price holds its input and output together: it changes whole, never one of them alone.
function changesWhole(path: string[]): boolean {
  return path[0] === "modelPrices" && path.length === 2;
}

function isPageOnly(path: string[]): boolean {
  if (path[0] === "teamStore") return path.length === 2 && teamPageOnlyMembers.includes(path[1]);
  return path[0] === "providerConfigs" && path.length === 3 && pageOnlyMembers.includes(path[2]);
}

// The members that differ between two versions of the record, each as deep as it goes: a new
// entry as its members, a removed member as null. A field of the additions emptied whole (no role
// left, say) is sent as the removal of each entry the panel knew, so that an entry another process
// added meanwhile stays.
function collectChanges(before: unknown, after: unknown, path: string[], out: SettingsChange[]) {
  if (isPageOnly(path) || JSON.stringify(before) === JSON.stringify(after)) return;
  const descend =
    !changesWhole(path) &&
    ((isObject(after) && (isObject(before) || before === undefined || before === null)) ||
      (path.length === 1 && isObject(before) && (after === undefined || after === null)));
  if (!descend) {
    out.push({ path, value: after === undefined ? null : after });
    return;
  }
  const beforeMembers = isObject(before) ? before : {};
  const afterMembers = isObject(after) ? after : {};
  for (const member of new Set([...Object.keys(beforeMembers), ...Object.keys(afterMembers)]))
    collectChanges(beforeMembers[member], afterMembers[member], [...path, member], out);
}

// What "Speichern" sends: each member the user changed since the panel opened (or last saved),
// down to one member of one service's entry, and the keys typed or removed. The core applies them
// to the record as stored at that moment, so whatever the user did not change stays as it is
// stored, also when another process changed it meanwhile.
export function settingsChanges(saved: PageSettings, working: PageSettings, edits: KeyEdits): SettingsChange[] {
  const changes: SettingsChange[] = [];
  const configs: Record<string, unknown> = { ...(working.providerConfigs ?? {}) };
  // A key typed for a service without an entry creates the entry, as any first edit does.
  const keyed = Object.keys(edits).filter((provider) => keyEdited(edits[provider]));
  for (const provider of keyed) if (!configs[provider]) configs[provider] = defaultEntry;
  collectChanges(saved, { ...working, providerConfigs: working.providerConfigs || keyed.length > 0 ? configs : working.providerConfigs }, [], changes);
  for (const provider of keyed) changes.push({ path: ["providerConfigs", provider, "apiKey"], value: keyMember(edits[provider]).apiKey });
  return changes;
}

// The record with changes laid over it, as the core lays them (null removes the member).
export function withChanges(record: PageSettings, changes: SettingsChange[]): PageSettings {
  const next = structuredClone(record) as Record<string, unknown>;
  for (const { path, value } of changes) {
    let at = next;
    for (const member of path.slice(0, -1)) {
      if (!isObject(at[member])) at[member] = {};
      at = at[member] as Record<string, unknown>;
    }
    const last = path[path.length - 1];
    if (value === null) delete at[last];
    else at[last] = structuredClone(value);
  }
  return next as PageSettings;
}

// What a connection test runs on: the working copy's active service (with the key typed here, if
// any) and its address. The core lays it over the stored record and adds the key it holds. Only
// the members the core reads go: a stored member it does not know must not fail the test.
export function testedConfig(working: PageSettings, edits: KeyEdits): Record<string, unknown> {
  const provider = activeProvider(working);
  const config: Record<string, unknown> = { activeProvider: provider };
  const entry = working.providerConfigs?.[provider] ?? (keyEdited(edits[provider]) ? entryOf(working, provider) : undefined);
  config.providerConfigs = entry ? { [provider]: { ...known(entry, providerMembers), ...keyMember(edits[provider]) } } : {};
  if (working.ollamaConfig) config.ollamaConfig = known(working.ollamaConfig, ollamaMembers);
  return config;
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
