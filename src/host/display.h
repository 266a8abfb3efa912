#pragma once
// Whether the environment names a display at all, read without GTK: the command line decides with
// it, before the window's own executable (which loads GTK and WebKitGTK) is started.

#include <optional>
#include <string>

namespace korrin::host {

// The reason there is no display to open when neither DISPLAY nor WAYLAND_DISPLAY is set.
std::optional<std::string> displayUnnamed();

} // namespace korrin::host
