/*
 * Checks how the vault path is kept in ".tovik/config.json" below the home folder. Saving prints
 * the path as JSON and writes the file, loading reads it back under strict rules. The two treat
 * trouble differently: save_config throws an Error with a fixed text, while load_config answers a
 * missing, unreadable or malformed file with no value. Every test that touches the disk works in a
 * temporary home folder.
 */
#include "host/commands/tovik_config.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

namespace fs = std::filesystem;

const std::string kHomeUnset = "HOME-Variable nicht gesetzt";
// This text and the two below are only the beginnings of messages, the reason follows them. The
// one above is a whole message.
const std::string kFolderFailed = "~/.tovik Verzeichnis konnte nicht angelegt werden: ";
const std::string kWriteFailed = "Config schreiben fehlgeschlagen: ";
const std::string kPrintFailed = "Config serialisieren fehlgeschlagen: ";

// Builds the expected place by hand, so that get_config_path() is checked against something other
// than itself.
fs::path configFile(const test::TempHome& home) { return home.path() / ".tovik" / "config.json"; }

TEST(TovikConfig, WithoutAFileLoadsNullAndCreatesTheFolder) {
    test::TempHome home;
    // Even a load creates the folder, but it leaves the file to the first save.
    EXPECT_EQ(load_config(), std::nullopt);
    EXPECT_TRUE(fs::is_directory(home.path() / ".tovik"));
    EXPECT_FALSE(fs::exists(configFile(home)));
    EXPECT_EQ(get_config_path(), configFile(home));
}

TEST(TovikConfig, SavedPathLoadsBackAndTheFileHasItsExactForm) {
    test::TempHome home;
    save_config("/Users/anna/Obsidian Vault");
    EXPECT_EQ(load_config(), "/Users/anna/Obsidian Vault");
    // The comparison is byte for byte: two spaces of indentation, a space after the colon and no
    // line feed at the end.
    EXPECT_EQ(test::readFile(configFile(home)), "{\n  \"vault_path\": \"/Users/anna/Obsidian Vault\"\n}");

    // JSON escaping for quotes, backslashes and control characters; other text as UTF-8.
    std::string awkward = "C:\\Vault \"neu\"\n\tÄ\x01/";
    save_config(awkward);
    EXPECT_EQ(test::readFile(configFile(home)), "{\n  \"vault_path\": \"C:\\\\Vault \\\"neu\\\"\\n\\tÄ\\u0001/\"\n}");
    EXPECT_EQ(load_config(), awkward);
}

TEST(TovikConfig, LoadAcceptsOnlyTheAllowedForms) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> loaded;
    };
    // A member given twice is refused in any combination, neither the first nor the last wins. The
    // outer object counts as a level of its own: with 512 lists inside it the text is 513 deep and
    // is refused, with 511 it is 512 deep and loads.
    const std::vector<Case> cases = {
        {"an extra member", R"({"theme": "dark", "vault_path": "/v", "n": [1, {"vault_path": 2}]})", "/v"},
        {"white space after the value", "{\"vault_path\": \"/v\"}\n \t\r\n", "/v"},
        {"null", R"({"vault_path": null})", std::nullopt},
        {"no member", "{}", std::nullopt},
        {"a number", R"({"vault_path": 5})", std::nullopt},
        {"invalid JSON", R"({"vault_path": "/v",})", std::nullopt},
        {"the member twice", R"({"vault_path": "/a", "vault_path": "/b"})", std::nullopt},
        {"the member twice, once null", R"({"vault_path": null, "vault_path": "/b"})", std::nullopt},
        {"trailing garbage", R"({"vault_path": "/v"} x)", std::nullopt},
        {"a second value", R"({"vault_path": "/v"}{})", std::nullopt},
        {"not an object", R"(["/v"])", std::nullopt},
        {"a byte order mark", "\xEF\xBB\xBF{\"vault_path\": \"/v\"}", std::nullopt},
        {"bytes that are not UTF-8", "{\"vault_path\": \"/v\xFF\"}", std::nullopt},
        {"empty file", "", std::nullopt},
        {"a comment", "{\"vault_path\": \"/v\"} // note", std::nullopt},
        {"nested 513 deep", "{\"vault_path\": \"/v\", \"x\": " + std::string(512, '[') + std::string(512, ']') + "}",
         std::nullopt},
        {"nested 512 deep", "{\"vault_path\": \"/v\", \"x\": " + std::string(511, '[') + std::string(511, ']') + "}",
         "/v"},
    };
    test::TempHome home;
    for (const auto& c : cases) {
        // Each case overwrites the file of the one before, so the order of the cases does not
        // matter.
        test::writeFile(configFile(home), c.text);
        EXPECT_EQ(load_config(), c.loaded) << c.name;
    }
}

TEST(TovikConfig, WithoutHome) {
    test::TempHome home;
    test::ScopedEnv noHome("HOME", std::nullopt);
    // The same missing HOME that makes the other two functions throw is just "no value" for a
    // load.
    EXPECT_EQ(load_config(), std::nullopt);
    EXPECT_KORRIN_ERROR(save_config("/v"), kHomeUnset);
    EXPECT_KORRIN_ERROR(get_config_path(), kHomeUnset);
    // A HOME that is not text counts as unset.
    test::ScopedEnv binaryHome("HOME", "/tmp/\xFF");
    // The byte FF occurs nowhere in UTF-8, so this value cannot be text.
    EXPECT_KORRIN_ERROR(save_config("/v"), kHomeUnset);
}

TEST(TovikConfig, FoldersAndFilesInTheWay) {
    test::TempHome home;
    // A file named ".tovik" stops the save at the first step, creating the folder.
    test::writeFile(home.path() / ".tovik", "a file where the folder belongs");
    EXPECT_EQ(load_config(), std::nullopt);
    EXPECT_KORRIN_ERROR(save_config("/v"), kFolderFailed + "Not a directory");
    fs::remove(home.path() / ".tovik");

    // Now the folder can be made, but a directory holds the file's own name, so the save gets one
    // step further and fails with the text for writing.
    fs::create_directories(configFile(home));
    EXPECT_EQ(load_config(), std::nullopt);
    EXPECT_KORRIN_ERROR(save_config("/v"), kWriteFailed + "Is a directory");
}

TEST(TovikConfig, APathThatIsNotTextCannotBePrinted) {
    try {
        printTovikConfig(TovikConfig{std::string("/v\xFF")});
        ADD_FAILURE() << "printing invalid UTF-8 succeeded";
    } catch (const Error& e) {
        EXPECT_TRUE(e.message().starts_with(kPrintFailed)) << e.message();
        // The reason after the fixed beginning comes from below and is not pinned down here, only
        // that there is one.
        EXPECT_GT(e.message().size(), kPrintFailed.size());
    }
    test::TempHome home;
    EXPECT_THROW(save_config("/v\xFF"), Error);
    // The text is printed before the file is opened, so a path that cannot be printed leaves no
    // empty or partial file behind.
    EXPECT_FALSE(fs::exists(configFile(home)));
}

} // namespace
} // namespace korrin::host
