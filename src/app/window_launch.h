#pragma once
// The desktop window lives in an executable of its own, korrin-window, so that the terminal
// commands never load GTK and WebKitGTK: `korrin` without a command replaces itself with it (same
// process, same arguments). It lies beside `korrin` in the build folder and in
// libexec/korrin/ of an install.

#include <string_view>

namespace korrin::app {

// Without a command: the window, or the page for a browser where the environment names no
// display. Returns only when the window's executable could not be started (101, with
// "Fehler beim Starten der Korrin App: …" on standard error) or after serving.
int openWindowOrServe(char** argv);

// The page for a browser instead of the window, with the notice why: logs like `korrin serve`.
int serveWithoutDisplay(std::string_view reason);

} // namespace korrin::app
