// Only the window loads GTK and WebKitGTK: the terminal commands and serve never do, and `korrin`
// without a command hands over to korrin-window, which does (and, finding no display it can
// open, serves the page itself). What each process loaded is read from the dynamic loader's own
// account of every object it mapped (LD_DEBUG=files), dlopen included.
#include "support/korrin_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korrin {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kWebEngine = {"libgtk-3.so", "libgdk-3.so", "libwebkit2gtk-4.1.so",
                                             "libjavascriptcoregtk-4.1.so"};

class WindowProcess : public ::testing::Test {
protected:
    test::TempHome home;
    test::ScopedEnv noBus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
    test::ScopedEnv noWayland{"WAYLAND_DISPLAY", std::nullopt};

    // Runs `korrin ARGUMENTS` and gives the loader's account of every process it ran as.
    std::string loadedBy(const std::string& arguments, int timeoutSeconds) {
        const fs::path folder = home.path() / "loader";
        fs::remove_all(folder);
        fs::create_directories(folder);
        {
            test::ScopedEnv account("LD_DEBUG", "files");
            test::ScopedEnv into("LD_DEBUG_OUTPUT", (folder / "loaded").string());
            test::runKorrin(arguments, home.path(), {.timeoutSeconds = timeoutSeconds});
        }
        std::string loaded;
        for (const auto& entry : fs::directory_iterator(folder)) loaded += test::readFile(entry.path());
        return loaded;
    }
};

TEST_F(WindowProcess, TheTerminalCommandsAndServeNeverLoadTheWebEngine) {
    test::ScopedEnv display("DISPLAY", ":97");
    // serve runs until it is stopped: the time limit ends it once it has started.
    const std::vector<std::pair<std::string, int>> commands = {
        {"--version", 0}, {"config show", 0}, {"history list --json", 0}, {"kb stats", 0},
        {"model status", 30}, {"serve --port 0", 3},
    };
    for (const auto& [command, limit] : commands) {
        const std::string loaded = loadedBy(command, limit);
        ASSERT_NE(loaded.find("libsqlite3.so"), std::string::npos) << command << ": no account of what was loaded";
        for (const auto& library : kWebEngine) EXPECT_EQ(loaded.find(library), std::string::npos) << command << " loaded " << library;
    }
}

TEST_F(WindowProcess, WithoutACommandTheWindowsExecutableLoadsIt) {
    // No X server answers at :97: korrin-window, started in korrin's place, loads GTK, finds no
    // display and serves the page, as korrin does where no display is named.
    test::ScopedEnv display("DISPLAY", ":97");
    const std::string loaded = loadedBy("", 3);
    for (const auto& library : kWebEngine) EXPECT_NE(loaded.find(library), std::string::npos) << library;
    const auto served = test::runKorrin("", home.path(), {.timeoutSeconds = 3});
    EXPECT_NE(served.err.find("korrin: kein Bildschirm für das Fenster (GTK cannot open the display :97); die Seite wird "
                              "stattdessen für einen Browser bereitgestellt."),
              std::string::npos)
        << served.err;
    EXPECT_NE(served.out.find("Korrin is serving the page at http://127.0.0.1:"), std::string::npos) << served.out;
}

} // namespace
} // namespace korrin
