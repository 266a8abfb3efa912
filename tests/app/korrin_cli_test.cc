// The korrin executable run as a user runs it: `korrin config` against a temporary home, with and
// without a keyring. Tests that need the keyring run under scripts/with-keyring (see CMake).
#include "core/kv_storage.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/wait.h>

namespace korrin {
namespace {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

class KorrinCli : public ::testing::Test {
protected:
    test::TempHome home;
    test::ScopedEnv noAnthropicKey{"ANTHROPIC_API_KEY", std::nullopt};

    // Runs `korrin ARGS` with the text on standard input.
    Result run(const std::string& arguments, const std::string& input = "") {
        auto in = home.path() / "stdin.txt";
        auto out = home.path() / "stdout.txt";
        auto err = home.path() / "stderr.txt";
        test::writeFile(in, input);
        std::string command = std::string(KORRIN_BINARY) + " " + arguments + " <" + in.string() + " >" + out.string() +
                              " 2>" + err.string();
        int raw = std::system(command.c_str());
        Result result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = test::readFile(out);
        result.err = test::readFile(err);
        std::filesystem::remove(in);
        std::filesystem::remove(out);
        std::filesystem::remove(err);
        return result;
    }

    std::string storedSettings() {
        auto storage = SqliteKeyValueStorage::open(home.path() / ".local/share/app.korrin.desktop/storage.sqlite3");
        return storage->getItem("korrin-settings").value_or("");
    }

    // Every file below the home folder whose bytes contain the text.
    std::vector<std::string> filesContaining(const std::string& text) {
        std::vector<std::string> hits;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
            if (entry.is_regular_file() && test::readFile(entry.path()).find(text) != std::string::npos)
                hits.push_back(entry.path().string());
        return hits;
    }

    bool keyringRunning() {
        const char* mode = std::getenv("KORRIN_TEST_KEYRING");
        return mode && std::string(mode) == "unlocked";
    }
};

TEST_F(KorrinCli, VersionAndHelp) {
    auto version = run("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("korrin ")) << version.out;
    auto help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("config"), std::string::npos);
}

TEST_F(KorrinCli, SetAndGetSettings) {
    EXPECT_EQ(run("config set scoreThreshold 90").status, 0);
    EXPECT_EQ(run("config set providerConfigs.Claude.model claude-sonnet-4-6").status, 0);
    EXPECT_EQ(run("config set outputPath '/tmp/mein journal'").status, 0);
    EXPECT_EQ(run("config set ollamaConfig.port 11500").status, 0);
    EXPECT_EQ(run("config get scoreThreshold").out, "90\n");
    EXPECT_EQ(run("config get providerConfigs.Claude.model").out, "claude-sonnet-4-6\n");
    EXPECT_EQ(run("config get outputPath").out, "/tmp/mein journal\n");
    EXPECT_EQ(run("config get ollamaConfig.port").out, "11500\n");
    // The other providers keep their entries: only Claude's model changed.
    EXPECT_EQ(run("config get providerConfigs.OpenAI.model").out, "gpt-4.1-mini\n");
}

TEST_F(KorrinCli, BadSettingsAreRefusedAndChangeNothing) {
    ASSERT_EQ(run("config set scoreThreshold 90").status, 0);
    const auto before = storedSettings();
    struct Case { const char* arguments; const char* message; };
    const Case cases[] = {
        {"config set nonsense 1", "config set: \"nonsense\" is not a setting\n"},
        {"config set scoreThreshold hoch", "config set: \"scoreThreshold\" must be an integer\n"},
        {"config set writeJournal ja", "config set: \"writeJournal\" must be true or false\n"},
        {"config set similarityThreshold '\"0.5\"'", "config set: \"similarityThreshold\" must be a number\n"},
        {"config set providerConfigs.Mistral.model x",
         "config set: \"providerConfigs.Mistral\" is not a provider (Claude, OpenAI, Gemini, OpenRouter or Ollama)\n"},
        {"config set ollamaConfig.colour blue", "config set: \"ollamaConfig.colour\" is not a setting\n"},
    };
    for (const auto& c : cases) {
        auto result = run(c.arguments);
        EXPECT_EQ(result.status, 1) << c.arguments;
        EXPECT_EQ(result.err, c.message) << c.arguments;
    }
    auto apiKey = run("config set providerConfigs.Claude.apiKey sk-secret");
    EXPECT_EQ(apiKey.status, 1);
    EXPECT_NE(apiKey.err.find("set-key"), std::string::npos);
    EXPECT_EQ(storedSettings(), before);
}

TEST_F(KorrinCli, ProfilesAreListedAndChosen) {
    auto list = run("config profiles");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("* A B analytiker"), std::string::npos) << list.out;
    EXPECT_EQ(run("config profiles use-b stratege").status, 0);
    EXPECT_NE(run("config profiles").out.find("Agent B: Morgan (stratege)"), std::string::npos);
    auto unknown = run("config profiles use-a niemand");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("\"niemand\" is not a profile"), std::string::npos);
}

TEST_F(KorrinCli, SetKeyWithoutAKeyringFailsAndKeepsNothing) {
    if (std::getenv("KORRIN_TEST_KEYRING")) GTEST_SKIP() << "runs without a keyring only";
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    test::ScopedEnv noDisplay("DISPLAY", std::nullopt);
    test::ScopedEnv noRuntimeDir("XDG_RUNTIME_DIR", std::nullopt);
    const std::string key = "sk-ant-api03-nokeyring-7f3a9c";
    auto result = run("config set-key Claude", key + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("ANTHROPIC_API_KEY"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("keine D-Bus-Sitzung"), std::string::npos) << result.err;
    EXPECT_EQ(storedSettings().find(key), std::string::npos);
    EXPECT_TRUE(filesContaining(key).empty());
    // A key from the environment is used for the session, shown masked, and never stored.
    test::ScopedEnv fromEnvironment("ANTHROPIC_API_KEY", key);
    auto show = run("config show");
    EXPECT_EQ(show.out.find(key), std::string::npos);
    EXPECT_NE(show.out.find("sk-a…"), std::string::npos) << show.out;
    EXPECT_EQ(run("config set scoreThreshold 80").status, 0);
    EXPECT_TRUE(filesContaining(key).empty());
}

TEST_F(KorrinCli, SetKeyWithAKeyringStoresItOnlyThere) {
    if (!keyringRunning()) GTEST_SKIP() << "needs scripts/with-keyring";
    const std::string key = "sk-ant-api03-keyring-5b1e2d";
    auto result = run("config set-key Claude", key + "\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out.find(key), std::string::npos);
    EXPECT_EQ(storedSettings().find(key), std::string::npos);
    EXPECT_NE(storedSettings().find("\"apiKey\":\"\""), std::string::npos);
    auto show = run("config show");
    EXPECT_EQ(show.out.find(key), std::string::npos);
    EXPECT_NE(show.out.find("sk-a…"), std::string::npos) << show.out;
    // A later change of another setting keeps the key in the keyring and out of the record.
    EXPECT_EQ(run("config set scoreThreshold 70").status, 0);
    EXPECT_NE(run("config show").out.find("sk-a…"), std::string::npos);
    // No file in the home (log files, the storage) holds it.
    EXPECT_TRUE(filesContaining(key).empty());
}

} // namespace
} // namespace korrin
