// korrin-window: the desktop window, started by `korrin` without a command (app/window_launch.h).
// Where GTK cannot open the display it serves the page for a browser instead, as `korrin` does
// when no display is named. The page in a terminal logs like `korrin serve`; the window keeps all
// its lines on stderr for the one who started it there.

#include "app/window_launch.h"
#include "core/log.h"
#include "host/desktop_app.h"

int main() {
    korrin::log::useAppDataLogFile();
    if (auto reason = korrin::host::openDisplay()) return korrin::app::serveWithoutDisplay(*reason);
    return korrin::host::runDesktop();
}
