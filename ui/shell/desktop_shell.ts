// The desktop operations the views use: window controls, dialogs, saving a file. In the desktop
// window they are commands of the host; in a browser (serve mode) there is no native window or
// dialog, so each has the page-side equivalent named below.

import { invoke, isDesktop } from "./bridge";
import type { FileFilter } from "./bridge_contract";

export type { FileFilter };

// Window controls of the frameless window; a browser tab has none of them, so they do nothing.
export async function closeWindow(): Promise<void> {
  if (isDesktop()) await invoke("window.close");
}

export async function minimizeWindow(): Promise<void> {
  if (isDesktop()) await invoke("window.minimize");
}

export async function toggleMaximizeWindow(): Promise<void> {
  if (isDesktop()) await invoke("window.toggleMaximize");
}

// Makes the element the window's drag region: a primary-button press on the element itself (not
// on its children) moves the window, a double-click toggles maximize. Returns the undo function.
export function makeDragRegion(element: HTMLElement): () => void {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button !== 0 || event.target !== element || !isDesktop()) return;
    if (event.detail === 2) void toggleMaximizeWindow();
    else void invoke("window.startDragging");
  };
  element.addEventListener("mousedown", onMouseDown);
  return () => element.removeEventListener("mousedown", onMouseDown);
}

// The folder dialog; null when cancelled. Serve mode has no dialog and answers null, so the
// calling view shows a path field instead.
export async function pickFolder(title: string): Promise<string | null> {
  if (!isDesktop()) return null;
  return invoke("dialog.open", { directory: true, title });
}

export async function askYesNo(message: string, title?: string): Promise<boolean> {
  if (!isDesktop()) return window.confirm(message);
  return invoke("dialog.ask", { message, title });
}

// Saves a text file where the user chooses. Desktop: the save dialog, then a write of exactly
// that path. Browser: a download with the suggested name. Resolves with the path, the file name
// of the download, or null when the user cancelled.
export async function saveTextFile(
  text: string,
  options: { title: string; defaultPath: string; filters: FileFilter[] },
): Promise<string | null> {
  if (!isDesktop()) {
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([text], { type: "text/markdown;charset=utf-8" }));
    link.download = options.defaultPath;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 0);
    return options.defaultPath;
  }
  const path = await invoke("dialog.save", { ...options });
  if (path === null) return null;
  await invoke("file.writeTextFile", { path, contents: text });
  return path;
}
