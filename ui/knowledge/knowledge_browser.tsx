// The knowledge base browser: statistics, the best sessions, every session and its claims.

import { PlaceholderPanel } from "../shell/placeholder_panel";

export function KnowledgeBrowser({ level, onClose }: { level: number; onClose: () => void }) {
  return <PlaceholderPanel title="Wissensbasis" level={level} testId="knowledge-panel" onClose={onClose} />;
}
