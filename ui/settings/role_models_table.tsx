// The additions below the two fields of the tab "Modelle": the table "Modelle je Rolle", the price
// table, the token budget and the comparison with a single answer.

import { useState } from "preact/hooks";
import { fillText } from "../shell/session_labels";
import { Field, TextInput } from "./settings_fields";
import type { CatalogEntry, PageSettings } from "./settings_record";
import {
  budgetValid,
  type PriceRow,
  priceRows,
  type Role,
  roleDefaultModel,
  roleEntry,
  roles,
  roleService,
  shownPrice,
  storedPrice,
  typedPrice,
  withBudgetText,
  withPriceTexts,
  withRoleField,
} from "./role_records";
import {
  budgetHint,
  budgetInvalid,
  budgetLabel,
  compareLabel,
  compareText,
  inputColumn,
  modelColumn,
  outputColumn,
  priceIncomplete,
  priceNegative,
  priceNotANumber,
  pricesAsOf,
  pricesExplanation,
  pricesTitle,
  roleColumn,
  roleLabels,
  roleModelsExplanation,
  roleModelsTitle,
  sameAsActive,
  serviceColumn,
} from "./texts";

type Change = (change: (current: PageSettings) => PageSettings) => void;

interface Props {
  working: PageSettings;
  catalog: CatalogEntry[];
  onChange: Change;
}

function RoleRow({ role, working, catalog, onChange }: Props & { role: Role }) {
  const entry = roleEntry(working, role);
  const service = roleService(working, role);
  const chips = catalog.find((candidate) => candidate.provider === service)?.models ?? [];
  const model = entry.model ?? "";
  return (
    <div class="settings-roles__row" data-testid={`role-${role}`}>
      <span class="settings-roles__label">{roleLabels[role]}</span>
      <select
        class="settings-input settings-roles__service"
        aria-label={`${serviceColumn}: ${roleLabels[role]}`}
        value={entry.service ?? ""}
        onChange={(event) => onChange((current) => withRoleField(current, role, "service", event.currentTarget.value))}
        data-testid={`role-service-${role}`}
      >
        <option value="">{sameAsActive}</option>
        {catalog.map(({ provider }) => (
          <option key={provider} value={provider}>
            {provider}
          </option>
        ))}
      </select>
      <div class="settings-roles__model">
        <TextInput
          value={model}
          placeholder={roleDefaultModel(working, role, catalog)}
          onInput={(value) => onChange((current) => withRoleField(current, role, "model", value))}
          testId={`role-model-${role}`}
        />
        <div class="settings-chips settings-roles__chips">
          {chips.map(({ id, label }) => (
            <button
              type="button"
              key={id}
              class={`settings-chip${id === model ? " settings-chip--selected" : ""}`}
              title={label}
              onClick={() => onChange((current) => withRoleField(current, role, "model", id === model ? "" : id))}
              data-testid={`role-chip-${role}`}
            >
              {id}
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}

function RoleModelsTable(props: Props) {
  return (
    <div class="settings-field" role="group" aria-label={roleModelsTitle} data-testid="role-models">
      <span class="settings-field__label">{roleModelsTitle}</span>
      <p class="settings-note">{roleModelsExplanation}</p>
      <div class="settings-roles">
        <div class="settings-roles__row settings-roles__row--head" aria-hidden="true">
          <span>{roleColumn}</span>
          <span>{serviceColumn}</span>
          <span>{modelColumn}</span>
        </div>
        {roles.map((role) => (
          <RoleRow key={role} role={role} {...props} />
        ))}
      </div>
    </div>
  );
}

// What is wrong with one typed price, given the other one of its row; none when nothing is.
function priceProblem(text: string, other: string): string | null {
  const typed = typedPrice(text);
  if (typed.kind === "invalid") return typed.reason === "negative" ? priceNegative : fillText(priceNotANumber, { text: text.trim() });
  if (typed.kind === "empty" && typedPrice(other).kind !== "empty") return priceIncomplete;
  return null;
}

// A row keeps the texts as typed (a half-typed "0," stays); the working copy gets the price.
function PriceRowView({ row, working, onChange }: { row: PriceRow; working: PageSettings; onChange: Change }) {
  const [texts, setTexts] = useState(() => {
    const stored = storedPrice(working, row.model);
    return { input: shownPrice(stored ? stored.input : row.listPrice?.input), output: shownPrice(stored ? stored.output : row.listPrice?.output) };
  });
  const type = (field: "input" | "output", value: string) => {
    const next = { ...texts, [field]: value };
    setTexts(next);
    onChange((current) => withPriceTexts(current, row, next.input, next.output));
  };
  const problems = [priceProblem(texts.input, texts.output), priceProblem(texts.output, texts.input)];
  const problem = problems[0] ?? problems[1];
  const field = (name: "input" | "output", index: number) => (
    <input
      class={`settings-input settings-prices__input${problems[index] ? " settings-input--invalid" : ""}`}
      type="text"
      inputMode="decimal"
      autocomplete="off"
      spellcheck={false}
      aria-label={`${name === "input" ? inputColumn : outputColumn}: ${row.model}`}
      aria-invalid={problems[index] !== null}
      value={texts[name]}
      onInput={(event) => type(name, event.currentTarget.value)}
      data-testid={`price-${name}`}
    />
  );
  return (
    <div class="settings-prices__row" data-testid="price-row" data-model={row.model}>
      <span class="settings-prices__model" title={row.model}>
        {row.model}
      </span>
      {field("input", 0)}
      {field("output", 1)}
      {problem && (
        <span class="settings-prices__problem" role="alert" data-testid="price-problem">
          {problem}
        </span>
      )}
    </div>
  );
}

function PriceTable({ working, catalog, onChange }: Props) {
  const date = catalog.find((entry) => entry.pricesAsOf)?.pricesAsOf;
  return (
    <div class="settings-field" role="group" aria-label={pricesTitle} data-testid="prices">
      <span class="settings-field__label">{pricesTitle}</span>
      <div class="settings-prices">
        <div class="settings-prices__row settings-prices__row--head" aria-hidden="true">
          <span>{modelColumn}</span>
          <span>{inputColumn}</span>
          <span>{outputColumn}</span>
        </div>
        {priceRows(working, catalog).map((row) => (
          <PriceRowView key={row.model} row={row} working={working} onChange={onChange} />
        ))}
      </div>
      <span class="settings-note" data-testid="prices-as-of">
        {date ? `${fillText(pricesAsOf, { date })} · ${pricesExplanation}` : pricesExplanation}
      </span>
    </div>
  );
}

function BudgetField({ working, onChange }: Omit<Props, "catalog">) {
  const [text, setText] = useState(() => {
    const stored = working.sessionTokenBudget;
    return typeof stored === "number" || typeof stored === "string" ? String(stored) : "";
  });
  const valid = budgetValid(text);
  return (
    <Field label={budgetLabel}>
      <div class="settings-number">
        <input
          class={`settings-input settings-input--budget${valid ? "" : " settings-input--invalid"}`}
          type="text"
          inputMode="numeric"
          autocomplete="off"
          placeholder="–"
          aria-invalid={!valid}
          value={text}
          onInput={(event) => {
            const next = event.currentTarget.value;
            setText(next);
            onChange((current) => withBudgetText(current, next));
          }}
          data-testid="token-budget"
        />
        <span class={valid ? "settings-number__hint" : "settings-prices__problem"} data-testid={valid ? undefined : "budget-problem"}>
          {valid ? budgetHint : budgetInvalid}
        </span>
      </div>
    </Field>
  );
}

export function ModelsTabAdditions(props: Props) {
  const { working, onChange } = props;
  return (
    <>
      <RoleModelsTable {...props} />
      <PriceTable {...props} />
      <BudgetField working={working} onChange={onChange} />
      <Field label={compareLabel}>
        <span class="settings-check">
          <input
            type="checkbox"
            checked={working.compareWithSingleAnswer === true}
            onChange={(event) => {
              const checked = event.currentTarget.checked;
              // Off is the default: unchecked removes the setting rather than storing false.
              onChange((current) => ({ ...current, compareWithSingleAnswer: checked ? true : null }));
            }}
            data-testid="compare-single-answer"
          />
          {compareText}
        </span>
      </Field>
    </>
  );
}
