// Whether a team store is set (its address in the settings): the panels show their team parts
// (the browser's filter, the history's Team view) only then, and otherwise look as without one.

import type { PageSettings } from "./bridge_contract";
import { useCoreValue } from "./live_hooks";

export function teamStoreUrl(settings: PageSettings | null): string {
  return settings?.teamStore?.url?.trim() ?? "";
}

export function useTeamStoreSet(): boolean {
  const settings = useCoreValue("settings.get", "settings:changed", (error) =>
    console.warn("[Team] the settings could not be read:", error instanceof Error ? error.message : error),
  );
  return teamStoreUrl(settings) !== "";
}
