// The help panel: what Korrin does and how to use it, in German and English.

import { PlaceholderPanel } from "./placeholder_panel";

export function HelpPanel({ level, onClose }: { level: number; onClose: () => void }) {
  return <PlaceholderPanel title="Hilfe" level={level} testId="help-panel" onClose={onClose} />;
}
