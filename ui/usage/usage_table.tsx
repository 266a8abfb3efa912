// The usage of a session per role: requests, input and output tokens, cost, and a total row.
// Estimated counts stand beside the reported ones ("1.234 + ≈ 56"), never inside them.

import type { AgentNames } from "../shell/agent_names";
import { fillText } from "../shell/session_labels";
import type { RoleModel, RoleUsage } from "../shell/session_types";
import {
  agentFallbackNames,
  costColumn,
  costNote,
  estimateNote,
  inputColumn,
  noPrice,
  noPriceTooltip,
  outputColumn,
  requestsColumn,
  roleColumn,
  roleLabels,
  totalRow,
  unpricedNoteTemplate,
} from "./texts";
import { formatCost, formatCount, formatTokens, pricedRequests, usageRows, usageTotal } from "./usage_numbers";

// Agent A and B as the columns name them (the profiles' names), the other roles by their label.
export function usageRoleLabel(role: string, names: AgentNames | null): string {
  if (role === "constructor") return names?.agentAName || agentFallbackNames.constructor;
  if (role === "devil") return names?.agentBName || agentFallbackNames.devil;
  return Object.hasOwn(roleLabels, role) ? roleLabels[role as keyof typeof roleLabels] : role;
}

// The single answer runs on Agent A's model.
function modelOf(role: string, models: Record<string, RoleModel> | undefined): RoleModel | null {
  const key = role === "singleAnswer" ? "constructor" : role;
  const model = models && Object.hasOwn(models, key) ? models[key] : undefined;
  return model && typeof model.model === "string" && model.model !== "" ? model : null;
}

function CostCell({ usage }: { usage: RoleUsage }) {
  if (pricedRequests(usage) === 0)
    return (
      <td class="usage-table__number usage-table__muted" title={noPriceTooltip}>
        {noPrice}
      </td>
    );
  const note = usage.unpricedRequests > 0 ? `${costNote}\n${fillText(unpricedNoteTemplate, { count: usage.unpricedRequests })}` : costNote;
  return (
    <td class="usage-table__number" title={note}>
      {formatCost(usage.costUsd)}
      {usage.unpricedRequests > 0 && <span class="usage-table__flag">*</span>}
    </td>
  );
}

function TokensCell({ reported, estimated }: { reported: number; estimated: number }) {
  return (
    <td class="usage-table__number" title={estimated > 0 ? estimateNote : undefined}>
      {formatTokens(reported, estimated)}
    </td>
  );
}

function UsageRow({ label, model, usage, testId }: { label: string; model: RoleModel | null; usage: RoleUsage; testId: string }) {
  return (
    <tr data-testid={testId}>
      <th scope="row" class="usage-table__role">
        <span data-testid="usage-role">{label}</span>
        {model && (
          <span class="usage-table__model" title={model.service}>
            {model.model}
          </span>
        )}
      </th>
      <td class="usage-table__number">{formatCount(usage.requests)}</td>
      <TokensCell reported={usage.inputTokens} estimated={usage.estimatedInputTokens} />
      <TokensCell reported={usage.outputTokens} estimated={usage.estimatedOutputTokens} />
      <CostCell usage={usage} />
    </tr>
  );
}

interface UsageTableProps {
  usage: Record<string, RoleUsage> | undefined;
  models?: Record<string, RoleModel>;
  names: AgentNames | null;
}

export function UsageTable({ usage, models, names }: UsageTableProps) {
  const rows = usageRows(usage);
  if (rows.length === 0) return null;
  const total = usageTotal(rows);
  const estimated = total.estimatedInputTokens + total.estimatedOutputTokens > 0;
  return (
    <div class="usage-table-box">
      <table class="usage-table" data-testid="usage-table">
        <thead>
          <tr>
            <th scope="col">{roleColumn}</th>
            <th scope="col" class="usage-table__number">
              {requestsColumn}
            </th>
            <th scope="col" class="usage-table__number">
              {inputColumn}
            </th>
            <th scope="col" class="usage-table__number">
              {outputColumn}
            </th>
            <th scope="col" class="usage-table__number">
              {costColumn}
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((row) => (
            <UsageRow key={row.role} label={usageRoleLabel(row.role, names)} model={modelOf(row.role, models)} usage={row.usage} testId="usage-row" />
          ))}
        </tbody>
        <tfoot>
          <UsageRow label={totalRow} model={null} usage={total} testId="usage-total" />
        </tfoot>
      </table>
      <div class="usage-table__notes">
        {estimated && <p>{estimateNote}</p>}
        {pricedRequests(total) > 0 && <p>{costNote}</p>}
        {total.unpricedRequests > 0 && pricedRequests(total) > 0 && <p>* {fillText(unpricedNoteTemplate, { count: total.unpricedRequests })}</p>}
      </div>
    </div>
  );
}
