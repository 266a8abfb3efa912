// The credential store in each situation it can meet: no session bus (here, by emptying the
// environment), and, under scripts/with-keyring, a real gnome-keyring that is unlocked, locked,
// missing, hung or killed, and a session bus without any Secret Service. The Keyring* tests skip
// themselves unless that script runs them; ctest runs them with the label "keyring".
#include "core/credential_store.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace korrin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::LogCapture;
using test::ScopedEnv;
using test::TempHome;

// Set, read back, overwrite, keep providers apart, remove: the contract every store keeps.
void checkRoundTrips(CredentialStore& store) {
    EXPECT_EQ(store.get("anthropic"), std::nullopt);
    store.set("anthropic", "sk-ant-first");
    store.set("openai", "sk-openai");
    store.set("openrouter", "sk-or-v1-ä€𝄞 with spaces");
    EXPECT_EQ(store.get("anthropic"), "sk-ant-first");
    store.set("anthropic", "sk-ant-second");
    EXPECT_EQ(store.get("anthropic"), "sk-ant-second");
    EXPECT_EQ(store.get("openai"), "sk-openai");
    EXPECT_EQ(store.get("openrouter"), "sk-or-v1-ä€𝄞 with spaces");
    store.remove("openai");
    EXPECT_EQ(store.get("openai"), std::nullopt);
    EXPECT_EQ(store.get("anthropic"), "sk-ant-second");
    EXPECT_NO_THROW(store.remove("openai")); // nothing stored any more
    EXPECT_NO_THROW(store.remove("gemini")); // nothing stored ever
    store.remove("anthropic");
    store.remove("openrouter");
    EXPECT_EQ(store.get("anthropic"), std::nullopt);
}

std::optional<std::string> keyringMode() {
    const char* mode = std::getenv("KORRIN_TEST_KEYRING");
    if (!mode) return std::nullopt;
    return std::string(mode);
}

// Skips the test unless scripts/with-keyring runs it in one of the modes.
#define REQUIRE_KEYRING_MODE(...)                                                                      \
    do {                                                                                               \
        const std::set<std::string> wanted{__VA_ARGS__};                                               \
        auto mode = keyringMode();                                                                     \
        if (!mode || !wanted.count(*mode))                                                             \
            GTEST_SKIP() << "needs scripts/with-keyring (ctest -L keyring); KORRIN_TEST_KEYRING is \""  \
                         << mode.value_or("") << "\"";                                                 \
    } while (0)

// The keyring daemon the script started, after checking that the process id still names it.
pid_t keyringDaemon() {
    const char* text = std::getenv("KORRIN_TEST_KEYRING_PID");
    if (!text) return 0;
    pid_t pid = std::atoi(text);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name.rfind("gnome-keyring", 0) == 0 ? pid : 0;
}

// True once the process has exited (its parent, the script, reaps it only at the end).
bool exited(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto state = line.find(") ");
    return state != std::string::npos && line.compare(state + 2, 1, "Z") == 0;
}

// The items other Secret Service clients see for a provider under Korrin's attributes, whatever
// the schema ("secret-tool search application korrin provider NAME").
std::vector<std::string> itemsSeenByOthers(const std::string& provider) {
    static const SecretSchema anySchema = {
        "org.example.Any", SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    GError* error = nullptr;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    GList* found = secret_password_search_sync(&anySchema, flags, nullptr, &error, "application", "korrin", "provider",
                                               provider.c_str(), nullptr);
    EXPECT_EQ(error, nullptr) << (error ? error->message : "");
    if (error) g_error_free(error);
    std::vector<std::string> secrets;
    for (GList* each = found; each; each = each->next) {
        SecretValue* value = secret_item_get_secret(static_cast<SecretItem*>(each->data));
        secrets.push_back(value ? secret_value_get_text(value) : "<locked>");
        if (value) secret_value_unref(value);
    }
    g_list_free_full(found, g_object_unref);
    return secrets;
}

struct Opened {
    std::unique_ptr<CredentialStore> store;
    Clock::duration took;
};

Opened openTimed(std::chrono::milliseconds timeout = kCredentialStoreTimeout) {
    auto start = Clock::now();
    auto store = openCredentialStore(timeout);
    return {std::move(store), Clock::now() - start};
}

TEST(CredentialStore, WarnsWithThreeDistinctTexts) {
    EXPECT_EQ(credentialStoreWarning(CredentialStoreStatus::Available), "");
    std::set<std::string> texts;
    for (auto status : {CredentialStoreStatus::NoSessionBus, CredentialStoreStatus::KeyringLocked,
                        CredentialStoreStatus::NoSecretService}) {
        auto text = credentialStoreWarning(status);
        EXPECT_NE(text.find("nur bis zum Beenden von Korrin im Speicher"), std::string::npos) << text;
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), 3u);
}

TEST(CredentialStore, WithoutSessionBusKeepsKeysInMemoryAndSaysSoOnce) {
    TempHome home;
    // GLib finds a session bus through the address variable, a "bus" socket in the runtime
    // folder, or X11 autolaunch; take all three away.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", home.path().string());
    LogCapture log;
    auto [store, took] = openTimed();
    EXPECT_LT(took, 1s);
    EXPECT_EQ(store->status(), CredentialStoreStatus::NoSessionBus);
    EXPECT_FALSE(store->persistent());
    EXPECT_EQ(log.lines(log::Level::Warning),
              std::vector<std::string>{"[Credentials] " + credentialStoreWarning(CredentialStoreStatus::NoSessionBus)});
    checkRoundTrips(*store);
}

TEST(CredentialStore, BusAddressThatLeadsNowhereCountsAsNoSessionBus) {
    TempHome home;
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus-here").string());
    auto [store, took] = openTimed();
    EXPECT_LT(took, 1s);
    EXPECT_EQ(store->status(), CredentialStoreStatus::NoSessionBus);
}

TEST(KeyringUnavailable, FallsBackToMemoryWithTheMatchingWarning) {
    REQUIRE_KEYRING_MODE("locked", "nokeyring", "nosecrets");
    const std::map<std::string, CredentialStoreStatus> expected = {
        {"locked", CredentialStoreStatus::KeyringLocked},
        {"nokeyring", CredentialStoreStatus::KeyringLocked},
        {"nosecrets", CredentialStoreStatus::NoSecretService},
    };
    auto status = expected.at(*keyringMode());
    LogCapture log;
    auto [store, took] = openTimed();
    EXPECT_LT(took, 1s);
    EXPECT_EQ(store->status(), status);
    EXPECT_EQ(log.lines(log::Level::Warning), std::vector<std::string>{"[Credentials] " + credentialStoreWarning(status)});
    checkRoundTrips(*store);
}

TEST(KeyringUnlocked, KeepsKeysInTheKeyring) {
    REQUIRE_KEYRING_MODE("unlocked");
    LogCapture log;
    auto [store, took] = openTimed();
    EXPECT_LT(took, 1s);
    ASSERT_EQ(store->status(), CredentialStoreStatus::Available);
    EXPECT_TRUE(log.lines(log::Level::Warning).empty());
    checkRoundTrips(*store);

    // The key is in the keyring, once, under attributes naming the application and the provider,
    // and a store opened later reads it.
    store->set("anthropic", "sk-ant-first");
    store->set("anthropic", "sk-ant-second");
    EXPECT_EQ(itemsSeenByOthers("anthropic"), std::vector<std::string>{"sk-ant-second"});
    EXPECT_EQ(openCredentialStore()->get("anthropic"), "sk-ant-second");
    store->remove("anthropic");
    EXPECT_TRUE(itemsSeenByOthers("anthropic").empty());
}

TEST(KeyringUnlocked, GivesUpOnAHungKeyringAndRecovers) {
    REQUIRE_KEYRING_MODE("unlocked");
    pid_t daemon = keyringDaemon();
    ASSERT_NE(daemon, 0) << "KORRIN_TEST_KEYRING_PID does not name the keyring daemon";
    auto [store, took] = openTimed(500ms);
    ASSERT_EQ(store->status(), CredentialStoreStatus::Available);
    store->set("anthropic", "sk-ant");

    ::kill(daemon, SIGSTOP);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{daemon};
    const std::pair<std::string, std::function<void()>> calls[] = {
        {"das Lesen", [&] { store->get("anthropic"); }},
        {"das Speichern", [&] { store->set("anthropic", "sk-other"); }},
        {"das Entfernen", [&] { store->remove("anthropic"); }},
    };
    for (const auto& [verb, call] : calls) {
        auto start = Clock::now();
        EXPECT_KORRIN_ERROR(call(), "Schlüsselbund: " + verb +
                                        " von „anthropic“ ist fehlgeschlagen: der Secret Service hat nicht innerhalb von 500 ms geantwortet");
        EXPECT_LT(Clock::now() - start, 1s) << verb;
    }

    ::kill(daemon, SIGCONT);
    EXPECT_EQ(store->get("anthropic"), "sk-ant");
    store->remove("anthropic");
}

// Runs alone under its own script: the keyring daemon does not survive it.
TEST(KeyringDaemonDies, CallsFailPromptlyAndNeverPretendNothingIsStored) {
    REQUIRE_KEYRING_MODE("unlocked");
    pid_t daemon = keyringDaemon();
    ASSERT_NE(daemon, 0) << "KORRIN_TEST_KEYRING_PID does not name the keyring daemon";
    auto [store, took] = openTimed(2000ms);
    ASSERT_EQ(store->status(), CredentialStoreStatus::Available);
    store->set("anthropic", "sk-ant");

    ::kill(daemon, SIGKILL);
    for (auto start = Clock::now(); !exited(daemon);) {
        ASSERT_LT(Clock::now() - start, 5s) << "the keyring daemon does not exit";
        std::this_thread::sleep_for(5ms);
    }
    // The bus starts a new daemon on demand; it has not unlocked the login keyring, so every call
    // must say so rather than answer "nothing stored" or store nothing silently.
    const std::pair<std::string, std::function<void()>> calls[] = {
        {"das Lesen", [&] { store->get("anthropic"); }},
        {"das Speichern", [&] { store->set("anthropic", "sk-other"); }},
        {"das Entfernen", [&] { store->remove("anthropic"); }},
    };
    for (const auto& [verb, call] : calls) {
        auto start = Clock::now();
        EXPECT_KORRIN_ERROR(call(), "Schlüsselbund: " + verb + " von „anthropic“ ist fehlgeschlagen: der Schlüsselbund ist gesperrt");
        EXPECT_LT(Clock::now() - start, 1s) << verb;
    }
    EXPECT_EQ(openCredentialStore()->status(), CredentialStoreStatus::KeyringLocked);
}

} // namespace
} // namespace korrin
