/*
 * Runs the host commands as the bridge does, by name with JSON arguments and the current settings.
 * A call passes the name lookup, then the argument check, then the command itself, and the tests
 * look at the file system to see how far it got. The configuration commands work in the home
 * folder, which test::TempHome replaces for each test that touches files, while the journal
 * command writes below the output folder of the settings.
 */
#include "host/commands/host_commands.h"

#include "settings/app_settings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

namespace fs = std::filesystem;

TEST(HostCommands, TheThreeCommandsByName) {
    EXPECT_TRUE(isHostCommand("write_journal_file"));
    EXPECT_TRUE(isHostCommand("save_config"));
    EXPECT_TRUE(isHostCommand("load_config"));
    EXPECT_FALSE(isHostCommand("get_config_path")); // internal, not a command
    // The name is looked up first, so an unknown command is refused whatever its arguments and
    // settings are.
    EXPECT_KORRIN_ERROR(runHostCommand("read_file", Json::object(), settings::AppSettings{}),
                        "unbekannter Host-Befehl: read_file");
}

TEST(HostCommands, ConfigurationRoundTrip) {
    test::TempHome home;
    settings::AppSettings config;
    // No file exists yet, so loading gives null and no error. Null arguments do as well as an
    // empty object, since this command takes none.
    EXPECT_EQ(runHostCommand("load_config", nullptr, config), Json(nullptr));
    EXPECT_EQ(runHostCommand("save_config", Json{{"vaultPath", "/v"}}, config), Json(nullptr));
    // The value must come from the file written one step earlier: the settings object is the same
    // for all three calls and never holds the path.
    EXPECT_EQ(runHostCommand("load_config", Json::object(), config), Json("/v"));
}

TEST(HostCommands, ArgumentsAreCheckedBeforeTheCommandRuns) {
    test::TempHome home;
    settings::AppSettings config;
    // Must be set before the cases are built, as one of them takes its path from
    // outputPath.value().
    config.outputPath = (home.path() / "vault").string();
    struct Case {
        const char* name;
        std::string command;
        Json args;
        std::string message;
    };
    // A null "vaultPath" gets the same message as a missing one. The array is refused as a whole,
    // although it holds a usable path.
    const std::vector<Case> cases = {
        {"save without vaultPath", "save_config", Json::object(), "save_config: das Argument \"vaultPath\" fehlt"},
        {"save with null", "save_config", Json{{"vaultPath", nullptr}}, "save_config: das Argument \"vaultPath\" fehlt"},
        {"save with a number", "save_config", Json{{"vaultPath", 5}}, "save_config: das Argument \"vaultPath\" muss ein Text sein"},
        {"arguments not an object", "save_config", Json::array({"/v"}),
         "save_config: die Argumente müssen ein JSON-Objekt sein"},
        {"write without content", "write_journal_file", Json{{"path", config.outputPath.value() + "/x.md"}},
         "write_journal_file: das Argument \"content\" fehlt"},
        {"write with a path list", "write_journal_file", Json{{"path", Json::array()}, {"content", "x"}},
         "write_journal_file: das Argument \"path\" muss ein Text sein"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_KORRIN_ERROR(runHostCommand(c.command, c.args, config), c.message);
    }
    // Nothing was touched: not the configuration folder, not the journal folder.
    EXPECT_FALSE(fs::exists(home.path() / ".tovik"));
    // Loading or saving the configuration creates ".tovik" and a journal write creates its
    // folders, so their absence shows that no command body ran.
    EXPECT_FALSE(fs::exists(home.path() / "vault"));
}

// A page's JSON may carry "\u0000"; it reaches the command as a NUL byte and is refused there.
TEST(HostCommands, WriteJournalFileRefusesANulFromThePage) {
    test::TempHome home;
    settings::AppSettings config;
    config.outputPath = (home.path() / "vault").string();
    const auto request = Json::parse(R"({"path": ")" + config.outputPath.value() +
                                     R"(/sessions/evil.sh\u0000.md", "content": "#!/bin/sh\n"})");
    EXPECT_KORRIN_ERROR(runHostCommand("write_journal_file", request, config),
                        "Datei schreiben fehlgeschlagen: der Pfad enthält ein Steuerzeichen (U+0000)");
    EXPECT_FALSE(fs::exists(home.path() / "vault"));
}

TEST(HostCommands, WriteJournalFileIsConfinedToTheCurrentOutputFolder) {
    test::TempHome home;
    settings::AppSettings config;
    config.outputPath = (home.path() / "vault").string();
    auto inside = home.path() / "vault" / "sessions" / "n.md";
    // The folders "vault" and "sessions" do not exist yet, the command creates them on the way to
    // the note.
    EXPECT_EQ(runHostCommand("write_journal_file", Json{{"path", inside.string()}, {"content", "n"}}, config),
              Json(nullptr));
    EXPECT_EQ(test::readFile(inside), "n");

    // After the user picks another folder, the old one is no longer writable through the bridge.
    config.outputPath = (home.path() / "other").string();
    // The same settings object now names another folder, and the same path is refused: the folder
    // is taken from the settings at each call and not remembered from the first. The old text in
    // the file shows that the refused call did not touch it.
    EXPECT_THROW(runHostCommand("write_journal_file", Json{{"path", inside.string()}, {"content", "m"}}, config),
                 Error);
    EXPECT_EQ(test::readFile(inside), "n");
}

} // namespace
} // namespace korrin::host
