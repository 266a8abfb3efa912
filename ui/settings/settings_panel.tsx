// The settings panel: the working copy of the settings record in five tabs.

import { PlaceholderPanel } from "../shell/placeholder_panel";

export function SettingsPanel({ level, onClose }: { level: number; onClose: () => void }) {
  return <PlaceholderPanel title="Einstellungen" level={level} testId="settings-panel" onClose={onClose} />;
}
