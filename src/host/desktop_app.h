#pragma once
// The desktop window: GTK 3 and WebKitGTK 4.1 on the process's main thread, the core on the
// engine thread. The window "main" shows the embedded page through the custom scheme
// "korrin://app/", relays the menu's "Korrin Help" as the event "menu:help", and offers the page
// the window, dialog and file commands of a desktop (docs/bridge.md).

#include <optional>
#include <string>

namespace korrin::host {

// Opens the display for GTK. Gives the reason when there is none to open (no DISPLAY or
// WAYLAND_DISPLAY, or GTK cannot reach it); the caller then serves the page instead.
std::optional<std::string> openDisplay();

// Runs the window until it closes or the user quits; returns the exit status. Call after
// openDisplay() succeeded. A start that fails prints "Fehler beim Starten der Korrin App: …" on
// standard error and gives 101, as does a configuration that cannot be built.
int runDesktop();

} // namespace korrin::host
