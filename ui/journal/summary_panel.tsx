// The final summary panel: the model writes a closing document of the finished session, streamed
// into the body as it arrives, and the user saves it as Markdown.
//
// The generation runs in the core with the settings of the moment it starts. `summary.start`
// answers with the generation's id; its chunks, its end and its failure come as events carrying
// that id. The panel follows one id at a time, so a generation that was cancelled, or that a
// closed panel left running, never reaches the text. Events that arrive before the id does are
// kept until it is known. The document and its file name are the core's (`summary.document`);
// the page only hands them to the save dialog or the browser's download.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../shell/bridge";
import type { GenerationEvent } from "../shell/bridge_contract";
import { saveTextFile } from "../shell/desktop_shell";
import { useCoreValue } from "../shell/live_hooks";
import type { SessionShape } from "../shell/live_session";
import { PanelOverlay } from "../shell/panel_frame";
import { fillText } from "../shell/session_labels";
import { closeButton } from "../shell/texts";
import { DiskIcon, DocumentIcon } from "../shell/icons";
import {
  cancelButton,
  closeSymbol,
  errorTemplate,
  generateButton,
  generateFailed,
  hint,
  problemLabel,
  providerChipTemplate,
  regenerateButton,
  saveButton,
  saveFailed,
  savedTemplate,
  savingButton,
  scoreTemplate,
  summaryTitle,
  workingBadge,
} from "./texts";

type EventKind = "chunk" | "end" | "error";

// The generation the panel follows: its id once `summary.start` has answered.
interface Followed {
  id: string | null;
  early: { kind: EventKind; payload: GenerationEvent }[];
  cancelled: boolean;
}

// The panel draws at this dimming of the window.
const overlayDim = 0.6;

function messageOf(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure ?? "");
}

function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function SummaryPanel({ session, level, onClose }: { session: SessionShape; level: number; onClose: () => void }) {
  const settings = useCoreValue("settings.get", "settings:changed");
  const [text, setText] = useState("");
  const [generating, setGenerating] = useState(false);
  const [saving, setSaving] = useState(false);
  const [savedPath, setSavedPath] = useState("");
  const [error, setError] = useState("");
  const followed = useRef<Followed | null>(null);
  const subscribed = useRef<Promise<unknown>>(Promise.resolve());

  const apply = useCallback((kind: EventKind, payload: GenerationEvent) => {
    if (kind === "chunk") {
      setText((sofar) => sofar + payload.text);
      return;
    }
    // The end carries the whole text: what the page holds is then exactly what the core received.
    followed.current = null;
    setText(payload.text);
    if (kind === "error") setError(payload.message || generateFailed);
    setGenerating(false);
  }, []);

  useEffect(() => {
    const receive = (kind: EventKind) => (payload: GenerationEvent) => {
      const current = followed.current;
      if (!current) return;
      if (current.id === null) current.early.push({ kind, payload });
      else if (payload.id === current.id) apply(kind, payload);
    };
    // After a lost event stream the end of the followed generation may have gone by; its text
    // heals the chunks missed meanwhile, as every end does.
    const resync = async () => {
      const current = followed.current;
      if (!current || current.id === null) return;
      const status = await invoke("summary.status", { id: current.id });
      if (followed.current !== current || status.state === "running") return;
      if (status.state !== "unknown") {
        apply(status.state, status.event);
        return;
      }
      // Nothing known of it any more: the text so far stays, and the user may generate anew.
      followed.current = null;
      setError(generateFailed);
      setGenerating(false);
    };
    const subscriptions = [
      listen("summary:chunk", receive("chunk")),
      listen("summary:end", receive("end")),
      listen("summary:error", receive("error")),
      listen("bridge:reconnected", () => void resync()),
    ];
    subscribed.current = Promise.all(subscriptions);
    return () => {
      // Closing leaves a running generation to end on its own; its output goes nowhere.
      followed.current = null;
      subscriptions.forEach((pending) => void pending.then((unlisten) => unlisten()));
    };
  }, [apply]);

  const generate = useCallback(async () => {
    const mine: Followed = { id: null, early: [], cancelled: false };
    followed.current = mine;
    setGenerating(true);
    setError("");
    setText("");
    try {
      await subscribed.current;
      const { id } = await invoke("summary.start");
      if (mine.cancelled) void invoke("summary.cancel", { id });
      if (followed.current !== mine) return;
      mine.id = id;
      const early = mine.early;
      mine.early = [];
      for (const event of early) if (event.payload.id === id && followed.current === mine) apply(event.kind, event.payload);
    } catch (failure) {
      if (followed.current !== mine) return;
      followed.current = null;
      setError(messageOf(failure) || generateFailed);
      setGenerating(false);
    }
  }, [apply]);

  const cancel = useCallback(() => {
    const mine = followed.current;
    if (!mine) return;
    // The text so far stays; whatever the generation still sends is not taken.
    mine.cancelled = true;
    followed.current = null;
    setGenerating(false);
    if (mine.id !== null) void invoke("summary.cancel", { id: mine.id });
  }, []);

  const save = useCallback(async () => {
    if (!text) return;
    setSaving(true);
    try {
      const offer = await invoke("summary.document", { summary: text });
      const path = await saveTextFile(offer.document, { title: offer.title, defaultPath: offer.fileName, filters: offer.filters });
      if (path !== null) setSavedPath(path);
    } catch (failure) {
      setError(messageOf(failure) || saveFailed);
    } finally {
      setSaving(false);
    }
  }, [text]);

  const provider = settings?.activeProvider ?? "";
  const model = (provider && settings?.providerConfigs?.[provider]?.model) || "";
  const mainLabel = generating ? cancelButton : text ? regenerateButton : generateButton;

  return (
    <PanelOverlay level={level} dim={overlayDim} testId="summary-panel" onEscape={onClose}>
      <div class="panel-frame summary-panel" role="dialog" aria-modal="true" aria-label={summaryTitle}>
        <div class="summary-panel__header">
          <span class="summary-panel__icon">
            {generating ? <span class="panel-spinner summary-panel__spinner" data-testid="summary-spinner" /> : <DocumentIcon size={16} />}
          </span>
          <span class="summary-panel__title">{summaryTitle}</span>
          {generating && (
            <span class="summary-panel__badge" data-testid="summary-working">
              {workingBadge}
            </span>
          )}
          {settings && (
            <span class="summary-panel__chip" data-testid="summary-provider">
              {fillText(providerChipTemplate, { provider, model })}
            </span>
          )}
          <button type="button" class="summary-panel__close" aria-label={closeButton} onClick={onClose} data-panel-close data-testid="summary-close">
            {closeSymbol}
          </button>
        </div>
        <div class="summary-panel__strip">
          <span class="summary-panel__problem-label">{problemLabel}</span>
          <span class="summary-panel__problem" data-testid="summary-problem">
            {session.problem}
          </span>
          <span class="summary-panel__score" data-testid="summary-score">
            {/* Unrounded, as the document has it; a score that is not a number (null) shows as NaN. */}
            {fillText(scoreTemplate, { score: session.finalScore ?? Number.NaN })}
          </span>
        </div>
        <div class="summary-panel__body" data-testid="summary-body">
          {text || generating ? (
            <div class="summary-panel__text" data-testid="summary-text">
              {text}
              {generating && <span class="summary-panel__cursor" data-testid="summary-cursor" />}
            </div>
          ) : (
            <p class="summary-panel__hint">{hint}</p>
          )}
        </div>
        {error && (
          <div class="summary-panel__error" data-testid="summary-error">
            {fillText(errorTemplate, { message: error })}
          </div>
        )}
        <div class="summary-panel__footer">
          <span class="summary-panel__saved" data-testid="summary-saved">
            {savedPath && fillText(savedTemplate, { fileName: fileNameOf(savedPath) })}
          </span>
          {text && !generating && (
            <button type="button" class="summary-panel__save" disabled={saving} onClick={() => void save()}>
              <DiskIcon size={14} />
              {saving ? savingButton : saveButton}
            </button>
          )}
          <button
            type="button"
            class={generating ? "summary-panel__main summary-panel__main--cancel" : "summary-panel__main"}
            onClick={generating ? cancel : () => void generate()}
          >
            {mainLabel}
          </button>
        </div>
      </div>
    </PanelOverlay>
  );
}
