/*
 * Counts an empty variable as unset, so one non-empty name suffices; whether that display can be
 * reached is not tested.
 */
#include "host/display.h"

#include <cstdlib>

namespace korrin::host {

std::optional<std::string> displayUnnamed() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) return std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return std::nullopt;
}

} // namespace korrin::host
