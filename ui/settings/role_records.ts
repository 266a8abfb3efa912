// The additions of the tab "Modelle" as the panel edits them: a service and model per role
// (`roleModels`), prices per model (`modelPrices`), the token budget and the comparison. An entry
// left empty goes, and a setting left empty becomes null, which the core takes as "remove", so that
// a record nobody set these in stays as it was.

import type { CatalogEntry, PageSettings } from "./settings_record";
import { activeProvider, entryOf } from "./settings_record";

export const roles = ["constructor", "devil", "teacher", "extraction"] as const;
export type Role = (typeof roles)[number];

export interface RoleEntry {
  service?: string;
  model?: string;
  [member: string]: unknown;
}

export interface Price {
  input: number;
  output: number;
}

type Members = Record<string, unknown>;

function isObject(value: unknown): value is Members {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function roleEntry(settings: PageSettings, role: Role): RoleEntry {
  const entry = isObject(settings.roleModels) ? settings.roleModels[role] : undefined;
  return isObject(entry) ? (entry as RoleEntry) : {};
}

// The working copy with one field of a role's entry set ("" removes the field).
export function withRoleField(settings: PageSettings, role: Role, field: "service" | "model", value: string): PageSettings {
  const entry: RoleEntry = { ...roleEntry(settings, role) };
  if (value.trim() === "") delete entry[field];
  else entry[field] = value;
  const next: Members = { ...(isObject(settings.roleModels) ? settings.roleModels : {}) };
  if (Object.keys(entry).length === 0) delete next[role];
  else next[role] = entry;
  return { ...settings, roleModels: Object.keys(next).length === 0 ? null : next };
}

// The service a role's requests go to, and the model they name when its field stays empty.
export function roleService(settings: PageSettings, role: Role): string {
  return roleEntry(settings, role).service ?? activeProvider(settings);
}

// Whether a model name can be asked of a service, as the core judges it: its catalog's models
// can; a model another service's catalog lists cannot, nor a bare "claude-…" name anywhere but at
// Claude; OpenRouter's names carry their vendor. Other names are the user's own.
export function modelFitsService(service: string, model: string, catalog: CatalogEntry[]): boolean {
  if (model === "") return false;
  const lists = (entry: CatalogEntry) => entry.models.some(({ id }) => id === model);
  if (catalog.some((entry) => entry.provider === service && lists(entry))) return true;
  if (catalog.some((entry) => entry.provider !== service && lists(entry))) return false;
  if (service === "OpenRouter") return model.includes("/");
  return service === "Claude" || !model.startsWith("claude-");
}

// As the core picks it: the extraction sends agentModel at Claude, and on another service when it
// fits that service, else that service's model (for Ollama the Ollama address's); the agents and
// the teacher send their service's model, and on the active service without one agentModel or
// teacherModel; another service without a model answers with its catalog default.
export function roleDefaultModel(settings: PageSettings, role: Role, catalog: CatalogEntry[]): string {
  const service = roleService(settings, role);
  const sameService = service === activeProvider(settings);
  const fallback = role === "teacher" ? settings.teacherModel : settings.agentModel;
  const catalogDefault = catalog.find((entry) => entry.provider === service)?.defaultModel ?? "";
  const model = entryOf(settings, service).model;
  const ownModel = typeof model === "string" && model !== "" ? model : undefined;
  if (role === "extraction") {
    const agentModel = typeof fallback === "string" ? fallback : (catalog.find((entry) => entry.provider === "Claude")?.defaultModel ?? "");
    if (service === "Claude" || modelFitsService(service, agentModel, catalog)) return agentModel;
    if (ownModel !== undefined) return ownModel;
    const ollamaModel = isObject(settings.ollamaConfig) ? settings.ollamaConfig.model : undefined;
    if (service === "Ollama" && typeof ollamaModel === "string" && ollamaModel !== "") return ollamaModel;
    return catalogDefault;
  }
  if (ownModel !== undefined) return ownModel;
  if (sameService && typeof fallback === "string" && fallback !== "") return fallback;
  return catalogDefault;
}

// ---- prices

export interface PriceRow {
  model: string;
  listPrice?: Price;
}

// One row per catalog model, then the models the record names elsewhere (the active service's,
// the agent and teacher models, the roles', those with a price of their own), each once.
export function priceRows(settings: PageSettings, catalog: CatalogEntry[]): PriceRow[] {
  const rows: PriceRow[] = [];
  const add = (model: unknown, listPrice?: Price) => {
    if (typeof model !== "string" || model.trim() === "" || rows.some((row) => row.model === model)) return;
    rows.push({ model, listPrice });
  };
  for (const entry of catalog) for (const { id } of entry.models) add(id, entry.prices?.[id]);
  add(entryOf(settings, activeProvider(settings)).model);
  add(settings.agentModel);
  add(settings.teacherModel);
  for (const role of roles) add(roleEntry(settings, role).model);
  if (isObject(settings.modelPrices)) for (const model of Object.keys(settings.modelPrices)) add(model);
  return rows;
}

export function storedPrice(settings: PageSettings, model: string): Members | undefined {
  const price = isObject(settings.modelPrices) ? settings.modelPrices[model] : undefined;
  return isObject(price) ? price : undefined;
}

// A typed price: empty, a number (a decimal comma is taken too), or what is wrong with it.
export type TypedPrice = { kind: "empty" } | { kind: "number"; value: number } | { kind: "invalid"; reason: "text" | "negative" };

export function typedPrice(text: string): TypedPrice {
  const trimmed = text.trim();
  if (trimmed === "") return { kind: "empty" };
  if (!/^[+-]?(\d+([.,]\d*)?|[.,]\d+)$/.test(trimmed)) return { kind: "invalid", reason: "text" };
  const value = Number(trimmed.replace(",", "."));
  return value < 0 ? { kind: "invalid", reason: "negative" } : { kind: "number", value };
}

export function shownPrice(value: unknown): string {
  if (typeof value === "number") return String(value).replace(".", ",");
  return typeof value === "string" ? value : "";
}

// The working copy with a model's two typed prices. Both empty, or both the list price: no price of
// its own. Anything else is kept as typed (a text stays text), so that the core refuses it on
// "Speichern" and nothing is stored, while the field says what is wrong.
export function withPriceTexts(settings: PageSettings, row: PriceRow, inputText: string, outputText: string): PageSettings {
  const input = typedPrice(inputText);
  const output = typedPrice(outputText);
  const next: Members = { ...(isObject(settings.modelPrices) ? settings.modelPrices : {}) };
  const listed =
    input.kind === "number" && output.kind === "number" && row.listPrice?.input === input.value && row.listPrice?.output === output.value;
  if ((input.kind === "empty" && output.kind === "empty") || listed) {
    delete next[row.model];
  } else {
    const member = (typed: TypedPrice, text: string) => (typed.kind === "number" ? typed.value : typed.kind === "empty" ? undefined : text);
    const price: Members = {};
    const inputValue = member(input, inputText);
    const outputValue = member(output, outputText);
    if (inputValue !== undefined) price.input = inputValue;
    if (outputValue !== undefined) price.output = outputValue;
    next[row.model] = price;
  }
  return { ...settings, modelPrices: Object.keys(next).length === 0 ? null : next };
}

// ---- budget

// The budget field: empty is none (null); a whole number from 1 is the budget; anything else is
// kept as typed for the core to refuse.
export function withBudgetText(settings: PageSettings, text: string): PageSettings {
  const trimmed = text.trim();
  if (trimmed === "") return { ...settings, sessionTokenBudget: null };
  return { ...settings, sessionTokenBudget: /^\d+$/.test(trimmed) && Number(trimmed) >= 1 ? Number(trimmed) : trimmed };
}

export function budgetValid(text: string): boolean {
  const trimmed = text.trim();
  return trimmed === "" || (/^\d+$/.test(trimmed) && Number(trimmed) >= 1);
}
