// The korrin executable run as a user runs it: `korrin config` against a temporary home, with and
// without a keyring. Tests that need the keyring run under scripts/with-keyring (see CMake).
#include "core/json.h"
#include "core/kv_storage.h"

#include "support/korrin_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace korrin {
namespace {

using Result = test::KorrinRun;

class KorrinCli : public ::testing::Test {
protected:
    test::TempHome home;
    test::ScopedEnv noAnthropicKey{"ANTHROPIC_API_KEY", std::nullopt};

    // Runs `korrin ARGS` with the text on standard input. Runs at the same time need different
    // tags, which name their files for standard input and output.
    Result run(const std::string& arguments, const std::string& input = "") {
        return test::runKorrin(arguments, home.path(), {.input = input});
    }

    std::filesystem::path dataFolder() const { return home.path() / ".local/share/app.korrin.desktop"; }

    std::string storedSettings() {
        auto storage = SqliteKeyValueStorage::open(dataFolder() / "storage.sqlite3");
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
        {"config set nonsense 1", "config set: \"nonsense\" ist keine Einstellung\n"},
        {"config set scoreThreshold hoch", "config set: \"scoreThreshold\" muss eine ganze Zahl sein\n"},
        {"config set writeJournal ja", "config set: \"writeJournal\" muss true oder false sein\n"},
        {"config set similarityThreshold '\"0.5\"'", "config set: \"similarityThreshold\" muss eine Zahl sein\n"},
        {"config set providerConfigs.Mistral.model x",
         "config set: \"providerConfigs.Mistral\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)\n"},
        {"config set ollamaConfig.colour blue", "config set: \"ollamaConfig.colour\" ist keine Einstellung\n"},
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

TEST_F(KorrinCli, OnlyAServiceWithAKeyTakesOneBySetKey) {
    for (const char* typed : {"Ollama", "ollama", "Mistral"}) {
        auto result = run(std::string("config set-key ") + typed, "sk-unused\n");
        EXPECT_EQ(result.status, 1) << typed;
        EXPECT_EQ(result.err, std::string("config set-key: \"") + typed +
                                  "\" ist kein Dienst mit Key (Claude, OpenAI, Gemini oder OpenRouter)\n");
    }
    auto help = run("config --help");
    EXPECT_NE(help.out.find("Store the API key of a service (Claude, OpenAI, Gemini, OpenRouter); reads it from "
                            "standard input"),
              std::string::npos)
        << help.out;
}

TEST_F(KorrinCli, TheActiveProviderIsOneOfTheFiveInAnyCaseAndKeepsItsSpelling) {
    struct Case {
        const char* typed;
        const char* stored; // none: refused
    };
    const Case cases[] = {
        {"claude", "Claude"}, {"OPENAI", "OpenAI"}, {"gemini", "Gemini"}, {"openRouter", "OpenRouter"},
        {"Ollama", "Ollama"}, {"foo", nullptr},     {"Anthropic", nullptr}, {"'Claude 3'", nullptr},
    };
    ASSERT_EQ(run("config set scoreThreshold 90").status, 0);
    for (const auto& c : cases) {
        const auto before = storedSettings();
        auto result = run(std::string("config set activeProvider ") + c.typed);
        if (c.stored) {
            EXPECT_EQ(result.status, 0) << c.typed << ": " << result.err;
            EXPECT_EQ(result.err, "") << c.typed;
            EXPECT_EQ(run("config get activeProvider").out, std::string(c.stored) + "\n") << c.typed;
            continue;
        }
        std::string typed = c.typed;
        std::erase(typed, '\'');
        EXPECT_EQ(result.status, 1) << c.typed;
        EXPECT_EQ(result.err,
                  "config set: \"" + typed + "\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)\n");
        EXPECT_EQ(storedSettings(), before) << c.typed;
    }
    // A service's own settings take its name in any case too.
    EXPECT_EQ(run("config set providerConfigs.openai.model gpt-4.1").status, 0);
    EXPECT_EQ(run("config get providerConfigs.OpenAI.model").out, "gpt-4.1\n");
}

TEST_F(KorrinCli, ANumberOutsideThePanelsRangeIsStoredWithAWarning) {
    struct Case {
        const char* setting;
        const char* value;
        const char* range; // none: inside, no warning
    };
    const Case cases[] = {
        {"innerLoopMaxRounds", "-3", "1–20"},   {"innerLoopMaxRounds", "20", nullptr},
        {"innerLoopMaxRounds", "21", "1–20"},   {"devilMinRounds", "0", "1–10"},
        {"devilMinRounds", "1", nullptr},       {"outerLoopMaxCycles", "11", "1–10"},
        {"scoreThreshold", "150", "1–100"},     {"scoreThreshold", "100", nullptr},
        {"similarityThreshold", "90", "0.5–0.99"}, {"similarityThreshold", "0.3", "0.5–0.99"},
        {"similarityThreshold", "0.99", nullptr}, {"entropyThreshold", "7", nullptr},
    };
    for (const auto& c : cases) {
        auto result = run(std::string("config set ") + c.setting + " " + c.value);
        EXPECT_EQ(result.status, 0) << c.setting << " " << c.value;
        const std::string warning = c.range ? std::string("Warnung: ") + c.setting + " " + c.value + " liegt außerhalb von " +
                                                  c.range + ", dem Bereich des Einstellungsfensters; der Wert wird so gespeichert\n"
                                            : "";
        EXPECT_EQ(result.err, warning) << c.setting << " " << c.value;
        EXPECT_EQ(run(std::string("config get ") + c.setting).out, std::string(c.value) + "\n");
    }
}

TEST_F(KorrinCli, ProfilesAreListedAndChosen) {
    auto list = run("config profiles");
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find("* A B analytiker"), std::string::npos) << list.out;
    EXPECT_EQ(run("config profiles use-b stratege").status, 0);
    EXPECT_NE(run("config profiles").out.find("Agent B: Morgan (stratege)"), std::string::npos);
    auto unknown = run("config profiles use-a niemand");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_NE(unknown.err.find("\"niemand\" ist kein Profil"), std::string::npos);
}

// Two `config set` loops at once, each setting keys of its own; the keys of the first share
// one member (providerConfigs), so each of its changes also builds on the ones before.
TEST_F(KorrinCli, TwoConfigSetLoopsAtOnceLoseNothing) {
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    using Settings = std::vector<std::pair<std::string, std::string>>;
    Settings first;
    int index = 0;
    for (const char* provider : {"Claude", "OpenAI", "Gemini", "OpenRouter", "Ollama"}) {
        const std::string prefix = std::string("providerConfigs.") + provider + ".";
        first.emplace_back(prefix + "model", std::string("modell-") + provider);
        first.emplace_back(prefix + "baseUrl", std::string("http://localhost:9/") + provider);
        first.emplace_back(prefix + "maxTokens", std::to_string(1000 + index));
        first.emplace_back(prefix + "temperature", "0." + std::to_string(10 + index));
        ++index;
    }
    const Settings second = {
        {"agentModel", "agent-b"}, {"teacherModel", "teacher-b"}, {"innerLoopMaxRounds", "9"},
        {"devilMinRounds", "3"}, {"outerLoopMaxCycles", "4"}, {"scoreThreshold", "77"},
        {"similarityThreshold", "0.71"}, {"entropyThreshold", "0.21"}, {"sessionMode", "continue"},
        {"outputPath", "/tmp/b-journal"}, {"writeJournal", "false"}, {"openRouterReferer", "https://example.org/b"},
        {"activeProvider", "Gemini"}, {"ollamaConfig.host", "ollama.local"}, {"ollamaConfig.port", "11500"},
        {"ollamaConfig.model", "mistral"}, {"ollamaConfig.maxTokens", "2048"}, {"ollamaConfig.temperature", "0.4"},
    };
    // Each round starts one change of each list at the same moment, as two commands typed in two
    // terminals at once would.
    std::vector<std::string> failures[2];
    auto set = [&](const Settings& settings, std::size_t round, int which) {
        if (round >= settings.size()) return;
        const auto& [key, value] = settings[round];
        auto result = run("config set " + key + " '" + value + "'");
        if (result.status != 0) failures[which].push_back(key + ": " + result.err);
    };
    for (std::size_t round = 0; round < std::max(first.size(), second.size()); ++round) {
        std::thread a(set, std::cref(first), round, 0);
        std::thread b(set, std::cref(second), round, 1);
        a.join();
        b.join();
    }
    EXPECT_TRUE(failures[0].empty() && failures[1].empty()) << testing::PrintToString(failures[0])
                                                             << testing::PrintToString(failures[1]);

    auto shown = run("config show");
    ASSERT_EQ(shown.status, 0) << shown.err;
    const Json record = parseJson(shown.out);
    std::vector<std::string> lost;
    for (const Settings* settings : {&std::as_const(first), &second}) {
        for (const auto& [key, value] : *settings) {
            Json stored = record;
            std::string part;
            std::istringstream parts(key);
            while (std::getline(parts, part, '.')) stored = stored.is_object() && stored.contains(part) ? Json(stored[part]) : Json();
            auto expected = tryParseJson(value);
            if (stored != (expected && !expected->is_string() ? *expected : Json(value))) lost.push_back(key);
        }
    }
    EXPECT_EQ(lost.size(), 0u) << "lost of " << first.size() + second.size() << ": " << testing::PrintToString(lost);
}

// Serve mode in a process of its own on the test's home: its address and token from its first
// line, its bridge over loopback HTTP. Stopped with SIGTERM at the end.
class ServeProcess {
public:
    ServeProcess() {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, STDERR_FILENO);
            ::execl(KORRIN_BINARY, KORRIN_BINARY, "serve", "--port", "0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        m_output = out[0];
        try {
            readAddress();
        } catch (...) {
            stop();
            throw;
        }
    }
    ~ServeProcess() { stop(); }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_output >= 0) ::close(m_output);
        m_output = -1;
    }

    // One bridge request as the page sends it; the whole answer ({id, ok, result | error}).
    Json invoke(const std::string& command, const Json& args = Json::object()) const {
        const std::string body = toJsonLine(Json{{"id", 1}, {"command", command}, {"args", args}});
        const std::string request = "POST /api/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
                                    "\r\nX-Korrin-Token: " + m_token +
                                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(m_port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string response;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t count;
            while ((count = ::recv(fd, buffer, sizeof buffer, 0)) > 0) response.append(buffer, static_cast<std::size_t>(count));
        }
        ::close(fd);
        const auto bodyStart = response.find("\r\n\r\n");
        if (!response.starts_with("HTTP/1.1 200") || bodyStart == std::string::npos)
            throw std::runtime_error("serve answered: " + response);
        return parseJson(response.substr(bodyStart + 4));
    }

private:
    void readAddress() {
        std::string text;
        const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
        std::smatch match;
        while (!std::regex_search(text, match, address)) {
            pollfd wait{m_output, POLLIN, 0};
            char buffer[512];
            if (::poll(&wait, 1, 30000) <= 0) throw std::runtime_error("korrin serve printed no address: " + text);
            const auto count = ::read(m_output, buffer, sizeof buffer);
            if (count <= 0) throw std::runtime_error("korrin serve ended: " + text);
            text.append(buffer, static_cast<std::size_t>(count));
        }
        m_port = std::stoi(match[1]);
        m_token = match[2];
    }

    pid_t m_pid = -1;
    int m_output = -1;
    int m_port = 0;
    std::string m_token;
};

TEST_F(KorrinCli, AConfigSetWhileServeRunsIsSeenThereAndAPageChangeKeepsIt) {
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ServeProcess serve;
    EXPECT_EQ(serve.invoke("settings.get")["result"]["scoreThreshold"], 85);
    // The page changes another field after a change from the command line: the record it writes is
    // the stored one with its change.
    ASSERT_EQ(run("config set scoreThreshold 91").status, 0);
    auto changed = serve.invoke("settings.update", Json{{"changes", {{"activeProvider", "OpenAI"}}}});
    ASSERT_EQ(changed["ok"], true) << changed;
    EXPECT_EQ(changed["result"]["scoreThreshold"], 91);
    EXPECT_EQ(run("config get scoreThreshold").out, "91\n");
    EXPECT_EQ(run("config get activeProvider").out, "OpenAI\n");
    // Serve's settings.get reads a later change of the command line.
    ASSERT_EQ(run("config set providerConfigs.OpenAI.model gpt-4.1").status, 0);
    auto seen = serve.invoke("settings.get");
    EXPECT_EQ(seen["result"]["providerConfigs"]["OpenAI"]["model"], "gpt-4.1") << seen;
    EXPECT_EQ(seen["result"]["activeProvider"], "OpenAI");
    EXPECT_EQ(seen["result"]["scoreThreshold"], 91);
    // The profiles as well: a choice made on the command line is in serve's list.
    ASSERT_EQ(run("config profiles use-b stratege").status, 0);
    EXPECT_EQ(serve.invoke("profiles.list")["result"]["agentBProfileId"], "stratege");
}

TEST_F(KorrinCli, ADamagedStorageIsKeptAsideWithAWarningAndAFreshOneWorks) {
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"garbage", [](const std::filesystem::path& file) { test::writeFile(file, std::string(5000, '\x7f') + "Müll"); }},
        {"truncated", [](const std::filesystem::path& file) {
             {
                 auto storage = SqliteKeyValueStorage::open(file);
                 for (int i = 0; i < 40; ++i) storage->setItem("key-" + std::to_string(i), std::string(3000, 'x'));
                 storage->setItem("korrin-settings", R"({"state":{"config":{"scoreThreshold":60}},"version":0})");
             }
             std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
         }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dataFolder());
        std::filesystem::create_directories(dataFolder());
        const auto file = dataFolder() / "storage.sqlite3";
        c.make(file);
        const auto original = test::readFile(file);
        auto shown = run("config show");
        EXPECT_EQ(shown.status, 0) << c.name;
        EXPECT_NE(shown.err.find("warning: [Storage] Der Speicher " + file.string() + " ist beschädigt"), std::string::npos)
            << c.name << ": " << shown.err;
        EXPECT_NE(shown.err.find("beiseitegelegt; Einstellungen und Profile beginnen neu mit den Vorgaben."),
                  std::string::npos)
            << c.name;
        EXPECT_EQ(parseJson(shown.out)["scoreThreshold"], 85) << c.name;
        std::vector<std::filesystem::path> aside;
        for (const auto& entry : std::filesystem::directory_iterator(dataFolder()))
            if (std::regex_match(entry.path().filename().string(), std::regex(R"(storage\.sqlite3\.damaged-\d+)")))
                aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(test::readFile(aside[0]), original) << c.name;
        // The log file has the warning too.
        EXPECT_NE(test::readFile(dataFolder() / "logs" / "korrin.log").find("beiseitegelegt"), std::string::npos) << c.name;
        // The fresh store works and is not set aside again.
        EXPECT_EQ(run("config set scoreThreshold 93").status, 0) << c.name;
        auto value = run("config get scoreThreshold");
        EXPECT_EQ(value.out, "93\n") << c.name;
        EXPECT_EQ(value.err, "") << c.name;
    }
}

TEST_F(KorrinCli, AChangeThatCannotBeStoredIsNeverReportedAsDone) {
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        // Work as root too, where permissions do not stop a write.
        {"a file where the app-data folder belongs", [&] { test::writeFile(dataFolder(), "kein Ordner"); }},
        {"a folder where the storage file belongs", [&] { std::filesystem::create_directories(dataFolder() / "storage.sqlite3"); }},
        {"a read-only storage file", [&] {
             SqliteKeyValueStorage::open(dataFolder() / "storage.sqlite3")->setItem("korrin-profiles", "{}");
             ::chmod((dataFolder() / "storage.sqlite3").c_str(), 0444);
         }},
    };
    for (const auto& c : cases) {
        if (::geteuid() == 0 && std::string(c.name) == "a read-only storage file") continue; // root writes anyway
        std::filesystem::remove_all(dataFolder());
        std::filesystem::create_directories(dataFolder().parent_path());
        if (std::string(c.name) != "a file where the app-data folder belongs") std::filesystem::create_directories(dataFolder());
        c.make();
        auto set = run("config set scoreThreshold 90");
        EXPECT_NE(set.status, 0) << c.name;
        EXPECT_NE(set.err.find("warning: [Storage] Storage unavailable"), std::string::npos) << c.name << ": " << set.err;
        EXPECT_NE(set.err.find("config set: nichts gespeichert"), std::string::npos) << c.name << ": " << set.err;
        auto choose = run("config profiles use-b stratege");
        EXPECT_NE(choose.status, 0) << c.name;
        EXPECT_NE(choose.err.find("config profiles: die Wahl wurde nicht gespeichert"), std::string::npos) << c.name;
        // Nothing was taken for damage.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(dataFolder(), ignored))
            EXPECT_FALSE(entry.path().filename().string().starts_with("storage.sqlite3.damaged-")) << c.name;
        ::chmod((dataFolder() / "storage.sqlite3").c_str(), 0644);
        std::filesystem::remove_all(dataFolder(), ignored);
    }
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

// The team store's password takes the keys' way: `set-key team` in any case, read from standard
// input, kept in the keyring only; the record and `config show` say only whether there is one.
TEST_F(KorrinCli, SetKeyTeamWithAKeyringStoresThePasswordOnlyThere) {
    if (!keyringRunning()) GTEST_SKIP() << "needs scripts/with-keyring";
    const std::string password = "team-geheim-8c41d0";
    ASSERT_EQ(run("config set teamStore.url postgresql://anna@db.example/team").status, 0);
    auto result = run("config set-key Team", password + "\n");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Passwort für den Team-Speicher gespeichert.\n");
    EXPECT_EQ(run("config get teamStore.hasPassword").out, "true\n");
    EXPECT_EQ(run("config show").out.find(password), std::string::npos);
    EXPECT_EQ(run("config get teamStore.password").status, 1);
    EXPECT_EQ(run("config set teamStore.share false").status, 0);
    EXPECT_EQ(run("config get teamStore.hasPassword").out, "true\n");
    EXPECT_EQ(storedSettings().find("password"), std::string::npos);
    EXPECT_TRUE(filesContaining(password).empty());
    EXPECT_EQ(run("config set-key team", "\n").err, "config set-key: kein Passwort eingegeben; nichts geändert\n");
    EXPECT_EQ(run("config get teamStore.hasPassword").out, "true\n");
}

TEST_F(KorrinCli, SetKeyTeamWithoutAKeyringIsRefused) {
    if (std::getenv("KORRIN_TEST_KEYRING")) GTEST_SKIP() << "runs without a keyring only";
    test::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    const std::string password = "team-geheim-nokeyring";
    auto result = run("config set-key team", password + "\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find("keine D-Bus-Sitzung"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Das Passwort kann nicht über diesen Befehl hinaus gehalten werden. Bitte stattdessen "
                              "die Umgebungsvariable KORRIN_TEAM_PASSWORD setzen.\n"),
              std::string::npos)
        << result.err;
    EXPECT_TRUE(filesContaining(password).empty());
    EXPECT_EQ(storedSettings(), "");
}

} // namespace
} // namespace korrin
