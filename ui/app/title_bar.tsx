// The frameless window's title bar: the window buttons, the wordmark and the active provider.
// The bar element itself is the drag region; its children are not, so pressing a button or the
// badge never moves the window. A browser tab (serve mode) has its own controls: there the
// buttons' place stays empty, so the wordmark keeps its position.

import { useEffect, useRef } from "preact/hooks";
import { isDesktop } from "../shell/bridge";
import { closeWindow, makeDragRegion, minimizeWindow, toggleMaximizeWindow } from "../shell/desktop_shell";
import { closeSymbol, maximizeSymbol, minimizeSymbol, wordmark } from "../shell/texts";

interface WindowButtonProps {
  kind: "close" | "minimize" | "maximize";
  symbol: string;
  onClick: () => void;
}

// A failed window operation is not caught here: it reaches the page's error screen, as every
// unhandled failure does.
function WindowButton({ kind, symbol, onClick }: WindowButtonProps) {
  return (
    <button type="button" class={`window-button window-button--${kind}`} data-testid={`window-${kind}`} onClick={onClick}>
      <span class="window-button__symbol">{symbol}</span>
    </button>
  );
}

export function TitleBar({ provider }: { provider: string | null }) {
  const bar = useRef<HTMLDivElement>(null);
  useEffect(() => (bar.current ? makeDragRegion(bar.current) : undefined), []);
  return (
    <div class="title-bar" ref={bar} data-testid="title-bar">
      <div class="title-bar__buttons" data-testid="window-buttons">
        {isDesktop() && (
          <>
            <WindowButton kind="close" symbol={closeSymbol} onClick={() => void closeWindow()} />
            <WindowButton kind="minimize" symbol={minimizeSymbol} onClick={() => void minimizeWindow()} />
            <WindowButton kind="maximize" symbol={maximizeSymbol} onClick={() => void toggleMaximizeWindow()} />
          </>
        )}
      </div>
      <div class="title-bar__wordmark">{wordmark}</div>
      <div class="title-bar__provider" data-testid="provider-badge">
        {provider ?? ""}
      </div>
    </div>
  );
}
