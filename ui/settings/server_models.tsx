// "Modelle laden": the models the service itself lists, asked by the core with the working copy's
// address and key (keys never come to the page). A server may list thousands, so the list shows
// the first few hundred matches of a filter. Choosing one fills the model field; a failure says
// why under the button and leaves the field as it was. Escape closes the list, not the panel.

import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../shell/bridge";
import { fillText } from "../shell/session_labels";
import { panelCloseSymbol, unknownError } from "../shell/texts";
import { type KeyEdit, type PageSettings, testedConfig } from "./settings_record";
import {
  closeModelList,
  errorPrefix,
  loadingModels,
  loadModelsButton,
  modelCount,
  modelFilterLabel,
  modelFilterPlaceholder,
  modelMatches,
  modelsCut,
  noModelMatch,
} from "./texts";

// More rows than this cost layout time and help nobody: the filter narrows them.
export const shownModels = 300;

type ListState = { state: "idle" } | { state: "loading" } | { state: "open"; models: string[] } | { state: "error"; text: string };

// The models that contain the filter, in any case, and how many there are in all.
export function matchingModels(models: string[], filter: string): { shown: string[]; matches: number } {
  const needle = filter.trim().toLowerCase();
  const matching = needle === "" ? models : models.filter((id) => id.toLowerCase().includes(needle));
  return { shown: matching.slice(0, shownModels), matches: matching.length };
}

interface Props {
  provider: string;
  working: PageSettings;
  keyEdit: KeyEdit | undefined;
  model: string;
  onChoose: (id: string) => void;
}

export function ServerModels({ provider, working, keyEdit, model, onChoose }: Props) {
  const [list, setList] = useState<ListState>({ state: "idle" });
  const [filter, setFilter] = useState("");
  const asked = useRef(0);
  const button = useRef<HTMLButtonElement>(null);
  const filterField = useRef<HTMLInputElement>(null);
  const items = useRef<HTMLUListElement>(null);

  // Another service's list is not this one's: switching the service forgets it.
  useEffect(() => {
    asked.current += 1;
    setList({ state: "idle" });
  }, [provider]);
  // An opened list comes into view below the fold of the tab, with the focus in its filter.
  const listBox = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (list.state !== "open") return;
    listBox.current?.scrollIntoView({ block: "nearest" });
    filterField.current?.focus({ preventScroll: true });
  }, [list.state]);

  const load = async () => {
    const ask = ++asked.current;
    setList({ state: "loading" });
    setFilter("");
    try {
      const models = await invoke("settings.listModels", { service: provider, config: testedConfig(working, keyEdit ? { [provider]: keyEdit } : {}) });
      if (asked.current === ask) setList({ state: "open", models });
    } catch (error) {
      if (asked.current === ask) setList({ state: "error", text: (error instanceof Error && error.message) || unknownError });
    }
  };

  const close = () => {
    setList({ state: "idle" });
    button.current?.focus();
  };
  const choose = (id: string) => {
    onChoose(id);
    close();
  };

  // Escape closes the list only: the panel's own Escape must not see it.
  const onKeyDown = (event: KeyboardEvent) => {
    const rows = [...(items.current?.querySelectorAll<HTMLButtonElement>("button") ?? [])];
    const at = rows.indexOf(document.activeElement as HTMLButtonElement);
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      close();
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      const next = event.key === "ArrowDown" ? at + 1 : at - 1;
      if (next < 0) filterField.current?.focus();
      else rows[Math.min(next, rows.length - 1)]?.focus();
    } else if (event.key === "Enter" && event.target === filterField.current && rows.length > 0) {
      event.preventDefault();
      choose(rows[0].dataset.model ?? "");
    }
  };

  const open = list.state === "open" ? list : null;
  const { shown, matches } = open ? matchingModels(open.models, filter) : { shown: [], matches: 0 };

  return (
    <div class="server-models">
      <div class="server-models__row">
        <button
          type="button"
          ref={button}
          class="settings-button"
          disabled={list.state === "loading"}
          aria-expanded={list.state === "open"}
          onClick={() => void load()}
          data-testid="load-models"
        >
          {list.state === "loading" ? loadingModels : loadModelsButton}
        </button>
        {list.state === "error" && (
          <span class="server-models__error" role="alert" title={list.text} data-testid="models-error">
            {errorPrefix + list.text}
          </span>
        )}
      </div>
      {open && (
        <div class="server-models__list" ref={listBox} onKeyDown={onKeyDown} data-testid="server-models">
          <div class="server-models__head">
            <input
              ref={filterField}
              class="settings-input"
              type="text"
              value={filter}
              placeholder={modelFilterPlaceholder}
              aria-label={modelFilterLabel}
              spellcheck={false}
              autocomplete="off"
              onInput={(event) => setFilter((event.currentTarget as HTMLInputElement).value)}
              data-testid="models-filter"
            />
            <button type="button" class="server-models__close" title={closeModelList} aria-label={closeModelList} onClick={close}>
              {panelCloseSymbol}
            </button>
          </div>
          <span class="settings-note" data-testid="models-count">
            {filter.trim() === "" ? fillText(modelCount, { count: String(open.models.length) }) : fillText(modelMatches, { matches: String(matches), count: String(open.models.length) })}
            {matches > shown.length ? ` ${fillText(modelsCut, { shown: String(shown.length) })}` : ""}
          </span>
          {shown.length === 0 ? (
            <span class="settings-note">{noModelMatch}</span>
          ) : (
            <ul class="server-models__items" ref={items}>
              {shown.map((id) => (
                <li key={id}>
                  <button
                    type="button"
                    class={`server-models__item${id === model ? " server-models__item--selected" : ""}`}
                    data-model={id}
                    onClick={() => choose(id)}
                    data-testid="server-model"
                  >
                    {id}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
