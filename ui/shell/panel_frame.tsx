// What the window's modal panels share: the dark overlay that covers the window at the panel's
// stacking level (clicks on it do nothing; a panel closes only by its own controls and, where it
// asks for it, by Escape), the focus that moves into the topmost panel and back, and the grip in
// the bottom right corner that resizes a panel from its size at the press, never below its
// minimum and with no upper bound. However large a panel is, it is drawn inside the window
// (panel_frame.css), so its "✕" and its grip stay reachable.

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
  // Escape closes the panel when it is the topmost one; without it Escape leaves the panel open.
  onEscape?: () => void;
  // Whether the panel's fields are drawn: until then the focus waits on its close button.
  ready?: boolean;
  children: ComponentChildren;
}

// What takes the focus in a panel: its first field, else its close button (`data-panel-close`).
const fieldSelector = "input:not([disabled]):not([type=hidden]), textarea:not([disabled]), select:not([disabled])";
const focusableSelector = `${fieldSelector}, button:not([disabled]), a[href], [tabindex]:not([tabindex="-1"])`;

// The overlay drawn last at the highest stacking level is the one the keyboard belongs to.
function isTopmost(overlay: HTMLElement): boolean {
  const overlays = [...document.querySelectorAll<HTMLElement>(".panel-frame__overlay")];
  const levelOf = (element: HTMLElement) => Number(element.style.zIndex) || 0;
  const top = overlays.reduce<HTMLElement | null>((best, element) => (best === null || levelOf(element) >= levelOf(best) ? element : best), null);
  return top === overlay;
}

function visible(element: HTMLElement): boolean {
  return element.offsetParent !== null || element.getClientRects().length > 0;
}

// Moves the focus into the panel when it opens (so that typing and Ctrl+↵ no longer reach what
// lies under it) and gives it back to what had it when the panel closes.
function usePanelFocus(overlay: { current: HTMLDivElement | null }, ready: boolean) {
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const element = overlay.current;
    element?.querySelector<HTMLElement>("[data-panel-close]")?.focus();
    return () => {
      // Only when the focus is still in this panel (or nowhere): a panel opened over it keeps its own.
      const now = document.activeElement;
      const lost = now === null || now === document.body || (element !== null && element.contains(now));
      if (lost && before?.isConnected) before.focus();
    };
  }, [overlay]);
  const placed = useRef(false);
  useEffect(() => {
    const element = overlay.current;
    if (!ready || placed.current || !element) return;
    placed.current = true;
    const now = document.activeElement;
    // The user may already have gone elsewhere in the panel while it loaded.
    if (now !== null && now !== document.body && !now.hasAttribute("data-panel-close") && element.contains(now)) return;
    const field = [...element.querySelectorAll<HTMLElement>(fieldSelector)].find(visible);
    (field ?? element.querySelector<HTMLElement>("[data-panel-close]"))?.focus();
  }, [overlay, ready]);
}

export function PanelOverlay({ level, dim, testId, onEscape, ready = true, children }: PanelOverlayProps) {
  const overlay = useRef<HTMLDivElement>(null);
  usePanelFocus(overlay, ready);
  const escape = useRef(onEscape);
  escape.current = onEscape;

  // Escape and Tab belong to the topmost panel: Escape closes it (if it closes so), Tab goes round
  // its own controls and never to the window underneath.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const element = overlay.current;
      if (!element || !isTopmost(element)) return;
      if (event.key === "Escape") {
        if (!escape.current) return;
        event.preventDefault();
        escape.current();
        return;
      }
      if (event.key !== "Tab") return;
      const focusable = [...element.querySelectorAll<HTMLElement>(focusableSelector)].filter(visible);
      if (focusable.length === 0) return;
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      const now = document.activeElement;
      const inside = now instanceof HTMLElement && element.contains(now);
      if (!inside || (event.shiftKey && now === first) || (!event.shiftKey && now === last)) {
        event.preventDefault();
        (event.shiftKey ? last : first).focus();
      }
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, []);

  return (
    <div ref={overlay} class="panel-frame__overlay" style={{ zIndex: level, background: `rgba(0,0,0,${dim})` }} data-testid={testId}>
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
    // From the size as drawn: a window smaller than the panel draws it smaller than its state.
    const panel = (event.currentTarget as HTMLElement | null)?.parentElement;
    const drawn = panel?.getBoundingClientRect();
    const from = drawn && drawn.width > 0 ? { width: drawn.width, height: drawn.height } : sizeNow.current;
    drag.current = { x: event.clientX, y: event.clientY, from };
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
