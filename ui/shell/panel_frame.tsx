// What the window's modal panels share: the dark overlay that covers the window at the panel's
// stacking level (clicks on it do nothing; a panel closes only by its own controls), and the grip
// in the bottom right corner that resizes a panel from its size at the press, never below its
// minimum and with no upper bound.

import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";

export interface PanelSize {
  width: number;
  height: number;
}

interface PanelOverlayProps {
  level: number;
  // Opacity of the black overlay, 0 to 1.
  dim: number;
  testId: string;
  children: ComponentChildren;
}

export function PanelOverlay({ level, dim, testId, children }: PanelOverlayProps) {
  return (
    <div class="panel-frame__overlay" style={{ zIndex: level, background: `rgba(0,0,0,${dim})` }} data-testid={testId}>
      {children}
    </div>
  );
}

// The panel's size and the grip's press handler. The drag follows the pointer on the whole
// window (the pointer leaves the grip at once) and ends when the button is released.
export function useResizablePanel(initial: PanelSize, minimum: PanelSize) {
  const [size, setSize] = useState<PanelSize>(initial);
  const drag = useRef<{ x: number; y: number; from: PanelSize } | null>(null);
  const sizeNow = useRef(size);
  sizeNow.current = size;

  useEffect(() => {
    const onMove = (event: MouseEvent) => {
      const start = drag.current;
      if (!start) return;
      setSize({
        width: Math.max(minimum.width, start.from.width + event.clientX - start.x),
        height: Math.max(minimum.height, start.from.height + event.clientY - start.y),
      });
    };
    const onUp = () => {
      drag.current = null;
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [minimum.width, minimum.height]);

  const startResize = useCallback((event: MouseEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    drag.current = { x: event.clientX, y: event.clientY, from: sizeNow.current };
  }, []);
  return { size, startResize };
}

// 18 × 18 pixels in the panel's bottom right corner, three diagonal strokes; the panel must be
// positioned (relative) for it.
export function ResizeGrip({ onMouseDown }: { onMouseDown: (event: MouseEvent) => void }) {
  return (
    <div class="panel-frame__grip" data-testid="resize-grip" onMouseDown={onMouseDown} aria-hidden="true">
      <svg width="18" height="18" viewBox="0 0 18 18" stroke="currentColor" stroke-width="1.2" stroke-linecap="round">
        <path d="M16 6 6 16M16 10l-6 6M16 14l-2 2" />
      </svg>
    </div>
  );
}
