// The status bar's tokens and cost of the session so far ("12.345 Tokens · ≈ 0,42 $"), drawn
// again with every snapshot; a click opens the "Nutzung" popover with the table per role, which
// Escape or a click outside closes. Without usage in the record it draws nothing.

import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type { AgentNames } from "../shell/agent_names";
import { useCoreValue } from "../shell/live_hooks";
import { fillText } from "../shell/session_labels";
import type { RoleModel, RoleUsage } from "../shell/session_types";
import { statusSeparator } from "../shell/texts";
import { costNote, estimateNote, tokensTemplate, unpricedNoteTemplate, usageButtonTooltip, usageTitle } from "./texts";
import { estimatedTokens, formatCost, formatTokens, pricedRequests, reportedTokens, usageRows, usageTotal } from "./usage_numbers";
import { UsageTable } from "./usage_table";

interface UsageStatusProps {
  usage: Record<string, RoleUsage> | undefined;
  models?: Record<string, RoleModel>;
}

function UsagePopover({
  usage,
  models,
  names,
  onClose,
  anchor,
}: UsageStatusProps & { names: AgentNames | null; onClose: () => void; anchor: HTMLElement | null }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      onClose();
    };
    // The button toggles on its own; a press anywhere else closes.
    const onPointerDown = (event: MouseEvent) => {
      const target = event.target as Node | null;
      if (target && (box.current?.contains(target) || anchor?.contains(target))) return;
      onClose();
    };
    window.addEventListener("keydown", onKeyDown);
    window.addEventListener("mousedown", onPointerDown);
    return () => {
      window.removeEventListener("keydown", onKeyDown);
      window.removeEventListener("mousedown", onPointerDown);
    };
  }, [onClose, anchor]);
  return (
    <div class="usage-popover" ref={box} role="dialog" aria-label={usageTitle} data-testid="usage-popover">
      <div class="usage-popover__title">{usageTitle}</div>
      <UsageTable usage={usage} models={models} names={names} />
    </div>
  );
}

export function UsageStatus({ usage, models }: UsageStatusProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const close = useCallback(() => setOpen(false), []);
  // The agents are named as the columns name them; asked while the figures are shown, so an
  // opened popover never draws the fallback names first.
  const names = useCoreValue("profiles.list", "profiles:changed");
  const rows = usageRows(usage);
  if (rows.length === 0) return null;
  const total = usageTotal(rows);
  const estimated = estimatedTokens(total);
  const priced = pricedRequests(total) > 0;
  const notes = [usageButtonTooltip];
  if (estimated > 0) notes.push(estimateNote);
  if (priced) notes.push(costNote);
  if (priced && total.unpricedRequests > 0) notes.push(fillText(unpricedNoteTemplate, { count: total.unpricedRequests }));
  return (
    <span class="usage-status">
      <span class="status-bar__separator">{statusSeparator}</span>
      <button
        type="button"
        ref={button}
        class={open ? "usage-status__button usage-status__button--open" : "usage-status__button"}
        title={notes.join("\n")}
        aria-expanded={open}
        data-testid="status-usage"
        onClick={() => setOpen((was) => !was)}
      >
        <span data-testid="status-tokens">{fillText(tokensTemplate, { tokens: formatTokens(reportedTokens(total), estimated) })}</span>
        {priced && (
          <>
            <span class="usage-status__separator">{` ${statusSeparator} `}</span>
            <span data-testid="status-cost">{formatCost(total.costUsd)}</span>
          </>
        )}
      </button>
      {open && <UsagePopover usage={usage} models={models} names={names} anchor={button.current} onClose={close} />}
    </span>
  );
}
