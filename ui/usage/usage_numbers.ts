// The usage record as the views show it: the roles in table order, their sums, and the numbers in
// German form. A count the service reported and one estimated from text lengths stay apart in
// every sum and every text; an estimate is always marked "≈".

import { fillText } from "../shell/session_labels";
import type { RoleUsage } from "../shell/session_types";
import { costTemplate, estimateTemplate, numberLocale, reportedPlusEstimateTemplate } from "./texts";

// The order of the table; a role this page does not know follows them under its own name.
export const usageRoleOrder = ["constructor", "devil", "teacher", "extraction", "summary", "singleAnswer"] as const;

const countFormat = new Intl.NumberFormat(numberLocale, { maximumFractionDigits: 0 });
const costFormat = new Intl.NumberFormat(numberLocale, { minimumFractionDigits: 2, maximumFractionDigits: 2 });
// Below ten cents two places would show most sessions as "0,00".
const smallCostFormat = new Intl.NumberFormat(numberLocale, { maximumSignificantDigits: 2 });

// A member the core sent as something other than a finite, non-negative number counts as 0.
function count(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

export function emptyUsage(): RoleUsage {
  return {
    requests: 0,
    inputTokens: 0,
    outputTokens: 0,
    estimatedInputTokens: 0,
    estimatedOutputTokens: 0,
    costUsd: 0,
    unpricedRequests: 0,
  };
}

export function addUsage(sum: RoleUsage, usage: RoleUsage): RoleUsage {
  return {
    requests: sum.requests + count(usage.requests),
    inputTokens: sum.inputTokens + count(usage.inputTokens),
    outputTokens: sum.outputTokens + count(usage.outputTokens),
    estimatedInputTokens: sum.estimatedInputTokens + count(usage.estimatedInputTokens),
    estimatedOutputTokens: sum.estimatedOutputTokens + count(usage.estimatedOutputTokens),
    costUsd: sum.costUsd + count(usage.costUsd),
    unpricedRequests: sum.unpricedRequests + count(usage.unpricedRequests),
  };
}

// The roles of a usage record in table order, each with its counts cleaned as `addUsage` does.
export function usageRows(usage: Record<string, RoleUsage> | undefined): { role: string; usage: RoleUsage }[] {
  if (!usage || typeof usage !== "object") return [];
  const known: readonly string[] = usageRoleOrder;
  const roles = [...usageRoleOrder.filter((role) => Object.hasOwn(usage, role)), ...Object.keys(usage).filter((role) => !known.includes(role))];
  return roles.map((role) => ({ role, usage: addUsage(emptyUsage(), usage[role] ?? emptyUsage()) }));
}

export function usageTotal(rows: { usage: RoleUsage }[]): RoleUsage {
  return rows.reduce((sum, row) => addUsage(sum, row.usage), emptyUsage());
}

// Requests whose model had a price; the cost is shown only when there is one.
export function pricedRequests(usage: RoleUsage): number {
  return Math.max(0, usage.requests - usage.unpricedRequests);
}

export function formatCount(value: number): string {
  return countFormat.format(value);
}

// "1.234", "1.234 + ≈ 56" or "≈ 56".
export function formatTokens(reported: number, estimated: number): string {
  if (estimated <= 0) return formatCount(reported);
  if (reported <= 0) return fillText(estimateTemplate, { estimated: formatCount(estimated) });
  return fillText(reportedPlusEstimateTemplate, { reported: formatCount(reported), estimated: formatCount(estimated) });
}

// "≈ 0,42 $"; a cost below ten cents with two significant digits ("≈ 0,0031 $").
export function formatCost(usd: number): string {
  const cost = usd > 0 && usd < 0.1 ? smallCostFormat.format(usd) : costFormat.format(usd);
  return fillText(costTemplate, { cost });
}

export function reportedTokens(usage: RoleUsage): number {
  return usage.inputTokens + usage.outputTokens;
}

export function estimatedTokens(usage: RoleUsage): number {
  return usage.estimatedInputTokens + usage.estimatedOutputTokens;
}
