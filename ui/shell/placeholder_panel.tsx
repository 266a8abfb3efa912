// A panel that covers the window at its stacking level with a title and a close button, standing
// in for the help, settings, knowledge base and summary panels until each has its own view.

import { closeButton, panelCloseSymbol } from "./texts";

interface PlaceholderPanelProps {
  title: string;
  // The panel's stacking level over the window.
  level: number;
  testId: string;
  onClose: () => void;
}

export function PlaceholderPanel({ title, level, testId, onClose }: PlaceholderPanelProps) {
  return (
    <div class="panel-overlay" style={{ zIndex: level }} data-testid={testId}>
      <div class="panel" role="dialog" aria-label={title}>
        <div class="panel__header">
          <span class="panel__title">{title}</span>
          <button type="button" class="panel__close" aria-label={closeButton} onClick={onClose}>
            {panelCloseSymbol}
          </button>
        </div>
        <div class="panel__footer">
          <button type="button" class="panel__footer-button" onClick={onClose}>
            {closeButton}
          </button>
        </div>
      </div>
    </div>
  );
}
