#include "settings/settings_store.h"

#include "core/credential_store.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "settings/model_catalog.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::settings {
namespace {

// A real SQLite storage that can be told to fail its next writes, as a full disk would.
class FailingStorage final : public KeyValueStorage {
public:
    explicit FailingStorage(KeyValueStorage& inner) : m_inner(inner) {}
    std::optional<std::string> getItem(const std::string& key) override { return m_inner.getItem(key); }
    void setItem(const std::string& key, const std::string& value) override {
        if (failWrites) throw Error("database or disk is full");
        m_inner.setItem(key, value);
    }
    void removeItem(const std::string& key) override { m_inner.removeItem(key); }
    bool failWrites = false;

private:
    KeyValueStorage& m_inner;
};

class SettingsStoreTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::ScopedEnv noAnthropicKey{"ANTHROPIC_API_KEY", std::nullopt};
    test::ScopedEnv noOpenAiKey{"OPENAI_API_KEY", std::nullopt};
    std::unique_ptr<SqliteKeyValueStorage> storage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    MemoryCredentialStore credentials{CredentialStoreStatus::NoSecretService};

    std::optional<std::string> storedText() { return storage->getItem("korrin-settings"); }
    Json storedJson() { return parseJson(storedText().value()); }
    void store(const std::string& text) { storage->setItem("korrin-settings", text); }
};

// A session, the summary and the connection test ask this one question before any request.
TEST(AppSettingsKey, TheActiveServiceNeedsAKeyExceptOllama) {
    struct Case {
        const char* record;
        bool hasKey;
    };
    const Case cases[] = {
        {R"({"activeProvider": "Claude", "providerConfigs": {"Claude": {"apiKey": "sk-1"}}})", true},
        {R"({"activeProvider": "Claude", "providerConfigs": {"Claude": {"apiKey": "  \t"}}})", false},
        {R"({"activeProvider": "Claude", "providerConfigs": {"OpenAI": {"apiKey": "sk-1"}}})", false},
        {R"({"activeProvider": "Claude"})", false},
        {R"({"activeProvider": "Ollama"})", true},
        {R"({"activeProvider": "Mistral", "providerConfigs": {}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(appSettingsFromJson(parseJson(c.record), ReadMode::Lenient).activeServiceHasKey(), c.hasKey);
    }
}

TEST_F(SettingsStoreTest, FreshStartHasTheDefaultsAndWritesNothing) {
    SettingsStore settings(storage.get(), credentials);
    const auto& config = settings.config();
    EXPECT_EQ(config.activeProvider, "Claude");
    ASSERT_TRUE(config.providerConfigs.has_value());
    EXPECT_EQ(config.providerConfigs->find("Claude")->model, "claude-haiku-4-5-20251001");
    EXPECT_EQ(config.providerConfigs->entries().size(), 5u);
    EXPECT_EQ(config.get(&AppSettings::innerLoopMaxRounds), 8);
    EXPECT_EQ(config.get(&AppSettings::entropyThreshold), 0.15);
    EXPECT_EQ(config.ollamaConfig->get(&OllamaConfig::port), 11434);
    EXPECT_FALSE(storedText().has_value());
}

TEST_F(SettingsStoreTest, AStoredRecordKeepsItsAbsentFieldsAbsent) {
    store(R"({"state":{"config":{"activeProvider":"OpenAI","scoreThreshold":90}},"version":0})");
    SettingsStore settings(storage.get(), credentials);
    const auto& config = settings.config();
    EXPECT_EQ(config.activeProvider, "OpenAI");
    EXPECT_EQ(config.scoreThreshold, 90);
    EXPECT_FALSE(config.entropyThreshold.has_value());
    EXPECT_FALSE(config.providerConfigs.has_value());
    // Readers get the default through the one accessor.
    EXPECT_EQ(config.get(&AppSettings::entropyThreshold), 0.15);
    EXPECT_EQ(config.get(&AppSettings::innerLoopMaxRounds), 8);

    settings.updateConfig(parseJson(R"({"writeJournal":false})"));
    EXPECT_EQ(toJsonLine(storedJson()),
              R"({"state":{"config":{"activeProvider":"OpenAI","scoreThreshold":90,"writeJournal":false}},"version":0})");
}

TEST_F(SettingsStoreTest, EnvelopesThatAreNotLoaded) {
    struct Case { const char* name; std::string text; const char* logged; };
    const Case cases[] = {
        {"another version", R"({"state":{"config":{"scoreThreshold":1}},"version":1})", "has version 1, which cannot be migrated"},
        {"corrupt text", R"({"state":{"config":)", "is not valid JSON"},
        {"not an object", R"([1,2])", "is not an object"},
        {"no state", R"({"version":0})", ""},
    };
    for (const auto& c : cases) {
        store(c.text);
        test::LogCapture capture;
        SettingsStore settings(storage.get(), credentials);
        EXPECT_EQ(settings.config(), AppSettings::defaults()) << c.name;
        if (*c.logged) {
            EXPECT_TRUE(capture.contains(c.logged)) << c.name;
        }
        // The stored text stays until the next change overwrites it.
        EXPECT_EQ(storedText(), c.text) << c.name;
        settings.updateConfig(parseJson(R"({"scoreThreshold":70})"));
        EXPECT_EQ(storedJson()["version"], 0) << c.name;
        EXPECT_EQ(storedJson()["state"]["config"]["scoreThreshold"], 70) << c.name;
    }
}

TEST_F(SettingsStoreTest, AnEnvelopeWithoutVersionLoadsLikeVersionZero) {
    store(R"({"state":{"config":{"scoreThreshold":77}}})");
    SettingsStore settings(storage.get(), credentials);
    EXPECT_EQ(settings.config().scoreThreshold, 77);
}

TEST_F(SettingsStoreTest, UpdateConfigIsAShallowMerge) {
    SettingsStore settings(storage.get(), credentials);
    AppSettings partial;
    partial.scoreThreshold = 70;
    settings.updateConfig(partial);
    auto expected = AppSettings::defaults();
    expected.scoreThreshold = 70;
    EXPECT_EQ(settings.config(), expected);

    settings.updateConfig(parseJson(R"({"providerConfigs":{"OpenAI":{"model":"gpt-4.1"}}})"));
    const auto& configs = *settings.config().providerConfigs;
    ASSERT_EQ(configs.entries().size(), 1u);
    EXPECT_EQ(configs.entries()[0].first, "OpenAI");
    EXPECT_EQ(configs.find("OpenAI")->model, "gpt-4.1");
    EXPECT_FALSE(configs.find("OpenAI")->maxTokens.has_value());
}

TEST_F(SettingsStoreTest, TheStoredTextHoldsOnlyConfigWithVersionZeroAndSurvivesARestart) {
    {
        SettingsStore settings(storage.get(), credentials);
        settings.updateConfig(parseJson(R"({"outputPath":"/tmp/journal","similarityThreshold":0.9})"));
        auto stored = storedJson();
        EXPECT_EQ(stored.size(), 2u);
        EXPECT_EQ(stored["version"], 0);
        ASSERT_EQ(stored["state"].size(), 1u);
        EXPECT_TRUE(stored["state"].contains("config"));
        // Members stand in the order of the settings table.
        std::vector<std::string> order;
        for (auto it = stored["state"]["config"].begin(); it != stored["state"]["config"].end(); ++it) order.push_back(it.key());
        EXPECT_EQ(order, (std::vector<std::string>{"activeProvider", "providerConfigs", "ollamaConfig", "agentModel",
                                                   "teacherModel", "innerLoopMaxRounds", "devilMinRounds",
                                                   "outerLoopMaxCycles", "scoreThreshold", "similarityThreshold",
                                                   "entropyThreshold", "sessionMode", "outputPath", "writeJournal",
                                                   "openRouterReferer"}));
    }
    SettingsStore reloaded(storage.get(), credentials);
    EXPECT_EQ(reloaded.config().outputPath, "/tmp/journal");
    EXPECT_EQ(reloaded.config().similarityThreshold, 0.9);
}

TEST_F(SettingsStoreTest, UnreadableAndUnknownStoredMembersAreKeptAndWrittenBack) {
    store(R"({"state":{"config":{"scoreThreshold":"viel","futureOption":{"a":1},"innerLoopMaxRounds":4}},"version":0})");
    test::LogCapture capture;
    SettingsStore settings(storage.get(), credentials);
    EXPECT_FALSE(settings.config().scoreThreshold.has_value());
    EXPECT_EQ(settings.config().get(&AppSettings::scoreThreshold), 85);
    EXPECT_TRUE(capture.contains("[Settings] Stored \"scoreThreshold\" is not an integer", log::Level::Warning));
    settings.updateConfig(parseJson(R"({"devilMinRounds":3})"));
    EXPECT_EQ(toJsonLine(storedJson()["state"]["config"]),
              R"({"innerLoopMaxRounds":4,"devilMinRounds":3,"scoreThreshold":"viel","futureOption":{"a":1}})");
    // Setting the field replaces what was kept aside.
    settings.updateConfig(parseJson(R"({"scoreThreshold":80})"));
    EXPECT_EQ(storedJson()["state"]["config"]["scoreThreshold"], 80);
}

TEST_F(SettingsStoreTest, StrictUpdatesNameTheMemberAndChangeNothing) {
    SettingsStore settings(storage.get(), credentials);
    struct Case { const char* json; const char* message; };
    const Case cases[] = {
        {R"({"scoreThreshold":"hoch"})", "\"scoreThreshold\" muss eine ganze Zahl sein"},
        {R"({"scoreThreshold":85.5})", "\"scoreThreshold\" muss eine ganze Zahl sein"},
        {R"({"similarityThreshold":true})", "\"similarityThreshold\" muss eine Zahl sein"},
        {R"({"writeJournal":"ja"})", "\"writeJournal\" muss true oder false sein"},
        {R"({"nonsense":1})", "\"nonsense\" ist keine Einstellung"},
        {R"({"providerConfigs":{"Claude":{"model":5}}})", "\"providerConfigs.Claude.model\" muss ein Text sein"},
        {R"({"providerConfigs":{"Mistral":{}}})",
         "\"providerConfigs.Mistral\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)"},
        {R"({"ollamaConfig":{"port":"x"}})", "\"ollamaConfig.port\" muss eine ganze Zahl sein"},
    };
    for (const auto& c : cases) EXPECT_KORRIN_ERROR(settings.updateConfig(parseJson(c.json)), c.message);
    EXPECT_EQ(settings.config(), AppSettings::defaults());
    EXPECT_FALSE(storedText().has_value());
}

TEST_F(SettingsStoreTest, WithoutStorageItWorksInMemoryAndWarnsOnEveryChange) {
    test::LogCapture capture;
    SettingsStore settings(nullptr, credentials);
    settings.updateConfig(parseJson(R"({"scoreThreshold":60})"));
    settings.updateConfig(parseJson(R"({"scoreThreshold":61})"));
    EXPECT_EQ(settings.config().scoreThreshold, 61);
    auto warnings = capture.lines(log::Level::Warning);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) {
                                return line == "[Storage] Cannot update \"korrin-settings\": the storage is "
                                               "unavailable; the change is kept in memory only";
                            }),
              2);
}

TEST_F(SettingsStoreTest, AFailingWriteRaisesWithTheNewRecordInMemory) {
    FailingStorage failing(*storage);
    SettingsStore settings(&failing, credentials);
    int notified = 0;
    auto unsubscribe = settings.subscribe([&](const SettingsState&, const SettingsState&) { ++notified; });
    failing.failWrites = true;
    EXPECT_KORRIN_ERROR(settings.updateConfig(parseJson(R"({"scoreThreshold":50})")), "database or disk is full");
    EXPECT_EQ(settings.config().scoreThreshold, 50);
    EXPECT_EQ(notified, 1);
    EXPECT_FALSE(storedText().has_value());
}

TEST_F(SettingsStoreTest, SubscribersWithASelectorSeeOnlyTheirChange) {
    SettingsStore settings(storage.get(), credentials);
    std::vector<std::string> seen;
    auto unsubscribe = settings.subscribe(
        [](const SettingsState& state) { return state.config.get(&AppSettings::activeProvider); },
        [&](const std::string& next, const std::string&) { seen.push_back(next); });
    settings.updateConfig(parseJson(R"({"scoreThreshold":50})"));
    settings.updateConfig(parseJson(R"({"activeProvider":"Gemini"})"));
    unsubscribe();
    settings.updateConfig(parseJson(R"({"activeProvider":"Ollama"})"));
    EXPECT_EQ(seen, std::vector<std::string>{"Gemini"});
}

TEST_F(SettingsStoreTest, KeysGoToTheCredentialStoreNeverIntoTheStoredText) {
    const std::string key = "sk-ant-test-0123456789";
    {
        SettingsStore settings(storage.get(), credentials);
        auto configs = *settings.config().providerConfigs;
        configs.find("Claude")->apiKey = key;
        AppSettings partial;
        partial.providerConfigs = configs;
        settings.updateConfig(partial);
        EXPECT_EQ(settings.config().activeProviderConfig()->apiKey, key);
    }
    EXPECT_EQ(storedText()->find(key), std::string::npos);
    EXPECT_EQ(storedJson()["state"]["config"]["providerConfigs"]["Claude"]["apiKey"], "");
    EXPECT_EQ(credentials.get("Claude"), key);
    // The next start reads it back from the credential store.
    SettingsStore reloaded(storage.get(), credentials);
    EXPECT_EQ(reloaded.config().activeProviderConfig()->apiKey, key);
    // Emptying the key removes it from the credential store.
    auto configs = *reloaded.config().providerConfigs;
    configs.find("Claude")->apiKey = "";
    AppSettings partial;
    partial.providerConfigs = configs;
    reloaded.updateConfig(partial);
    EXPECT_FALSE(credentials.get("Claude").has_value());
}

// A key is kept without the blanks around it; one that still holds a line break (a second line
// pasted with it) is refused with a German text and nothing changes. A key the record already
// holds (from the environment, say) is never checked, so other changes do not fail on it.
TEST_F(SettingsStoreTest, ANewKeyIsTrimmedAndRefusedWithALineBreakInside) {
    struct Case { const char* name; std::string typed; std::optional<std::string> kept; };
    const std::string refused = "Der API-Key für Claude enthält einen Zeilenumbruch. Bitte nur den Schlüssel selbst "
                                "eingeben, in einer Zeile.";
    const Case cases[] = {
        {"blanks around", " \t sk-ant-blanks \n", "sk-ant-blanks"},
        {"a no-break space before", "\u00a0sk-ant-nbsp", "sk-ant-nbsp"},
        {"a line feed inside", "sk-ant-one\nsk-ant-two", std::nullopt},
        {"a carriage return inside", "sk-ant-one\r\nzwei", std::nullopt},
        {"a line separator inside", "sk-ant-one\u2028zwei", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        credentials.set("Claude", "sk-ant-before");
        SettingsStore settings(storage.get(), credentials);
        Json changes = {{"providerConfigs", {{"Claude", {{"apiKey", c.typed}}}}}};
        if (c.kept) {
            settings.updateConfig(changes);
            EXPECT_EQ(credentials.get("Claude"), c.kept);
            EXPECT_EQ(settings.config().activeProviderConfig()->apiKey, c.kept);
        } else {
            const auto storedBefore = storedText();
            EXPECT_KORRIN_ERROR(settings.updateConfig(changes), refused);
            EXPECT_EQ(credentials.get("Claude"), "sk-ant-before");
            EXPECT_EQ(storedText(), storedBefore);
        }
    }
    test::ScopedEnv environmentKey("OPENAI_API_KEY", "sk-env-with-line\nbreak");
    SettingsStore settings(storage.get(), credentials);
    settings.updateConfigFrom([](const AppSettings& current) {
        AppSettings partial;
        partial.providerConfigs = current.providerConfigs; // every key as it is, the environment's too
        partial.scoreThreshold = 70;
        return partial;
    });
    EXPECT_EQ(settings.config().get(&AppSettings::scoreThreshold), 70);
}

TEST_F(SettingsStoreTest, AKeyInTheClearIsUsedAndMovesAtTheNextWrite) {
    store(R"({"state":{"config":{"providerConfigs":{"OpenAI":{"apiKey":"sk-clear-1","model":"gpt-4.1"}}}},"version":0})");
    SettingsStore settings(storage.get(), credentials);
    EXPECT_EQ(settings.config().providerConfigs->find("OpenAI")->apiKey, "sk-clear-1");
    EXPECT_NE(storedText()->find("sk-clear-1"), std::string::npos); // loading writes nothing
    settings.updateConfig(parseJson(R"({"scoreThreshold":80})"));
    EXPECT_EQ(storedText()->find("sk-clear-1"), std::string::npos);
    EXPECT_EQ(credentials.get("OpenAI"), "sk-clear-1");
}

TEST_F(SettingsStoreTest, AKeyFromTheEnvironmentIsUsedButNotStored) {
    test::ScopedEnv environmentKey("ANTHROPIC_API_KEY", "sk-from-env");
    SettingsStore settings(storage.get(), credentials);
    EXPECT_EQ(settings.config().activeProviderConfig()->apiKey, "sk-from-env");
    EXPECT_TRUE(settings.keyFromEnvironment("Claude"));
    settings.updateConfig(parseJson(R"({"scoreThreshold":80})"));
    EXPECT_FALSE(credentials.get("Claude").has_value());
    EXPECT_EQ(storedText()->find("sk-from-env"), std::string::npos);
    // A stored key wins over the environment.
    credentials.set("Claude", "sk-stored");
    SettingsStore again(storage.get(), credentials);
    EXPECT_EQ(again.config().activeProviderConfig()->apiKey, "sk-stored");
    EXPECT_FALSE(again.keyFromEnvironment("Claude"));
}

// Two processes on one storage file: each has its own connection and its own store; the keyring
// is the one they share.
TEST_F(SettingsStoreTest, TwoStoresOnOneFileKeepEachOthersChanges) {
    auto otherStorage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    SettingsStore mine(storage.get(), credentials);
    SettingsStore other(otherStorage.get(), credentials);
    mine.updateConfig(parseJson(R"({"scoreThreshold":70})"));
    // The other store still holds the record it loaded; its change applies to the stored one.
    other.updateConfig(parseJson(R"({"activeProvider":"OpenAI"})"));
    EXPECT_EQ(other.config().scoreThreshold, 70);
    // Two entries of the same map, each built from the record as stored at the moment of writing.
    auto setModel = [](SettingsStore& store, const std::string& provider, const std::string& model) {
        store.updateConfigFrom([&](const AppSettings& current) {
            auto configs = *current.providerConfigs;
            configs.find(provider)->model = model;
            AppSettings partial;
            partial.providerConfigs = configs;
            return partial;
        });
    };
    setModel(mine, "Claude", "claude-sonnet-4-6");
    setModel(other, "OpenAI", "gpt-4.1");
    auto config = storedJson()["state"]["config"];
    EXPECT_EQ(config["scoreThreshold"], 70);
    EXPECT_EQ(config["activeProvider"], "OpenAI");
    EXPECT_EQ(config["providerConfigs"]["Claude"]["model"], "claude-sonnet-4-6");
    EXPECT_EQ(config["providerConfigs"]["OpenAI"]["model"], "gpt-4.1");
}

// The settings panel saves only the members the user changed. Another process changed a member of
// a service's entry after this store loaded the record: saving another member of that same entry,
// and a member of another entry, keeps it, and this store then holds the record as stored.
TEST_F(SettingsStoreTest, APatchKeepsAMemberAnotherConnectionChangedInTheSameEntry) {
    auto otherStorage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    SettingsStore mine(storage.get(), credentials);
    mine.updateConfig(parseJson(R"({"providerConfigs":{"Claude":{"apiKey":"sk-ant-mine-0001","model":"c"},)"
                                R"("OpenAI":{"model":"o","maxTokens":4096,"baseUrl":"http://proxy"}}})"));
    SettingsStore other(otherStorage.get(), credentials);
    other.patchConfig({{{"providerConfigs", "OpenAI", "maxTokens"}, 2222}});

    mine.patchConfig({{{"providerConfigs", "Claude", "model"}, "claude-sonnet-4-6"},
                      {{"providerConfigs", "OpenAI", "model"}, "gpt-4.1"}});
    const auto config = storedJson()["state"]["config"];
    EXPECT_EQ(config["providerConfigs"], parseJson(R"({"Claude":{"apiKey":"","model":"claude-sonnet-4-6"},)"
                                                   R"("OpenAI":{"model":"gpt-4.1","maxTokens":2222,"baseUrl":"http://proxy"}})"));
    EXPECT_EQ(mine.config().providerConfigs->find("OpenAI")->maxTokens, 2222);
    EXPECT_EQ(mine.config().providerConfigs->find("Claude")->apiKey, "sk-ant-mine-0001");
    EXPECT_EQ(credentials.get("Claude"), "sk-ant-mine-0001");
}

// Members this version does not know, or cannot read, in the entry being changed: they stay as
// stored, and the change goes through.
TEST_F(SettingsStoreTest, UnknownStoredMembersOfAnEntryNeverBlockAPatch) {
    store(R"({"state":{"config":{"providerConfigs":{"OpenAI":{"model":"o","organization":"org-1","maxTokens":"viel"}}}},"version":0})");
    SettingsStore settings(storage.get(), credentials);
    settings.patchConfig({{{"providerConfigs", "OpenAI", "model"}, "gpt-4.1"}});
    EXPECT_EQ(storedJson()["state"]["config"]["providerConfigs"]["OpenAI"],
              parseJson(R"({"model":"gpt-4.1","maxTokens":"viel","organization":"org-1"})"));
    // The same change as a partial record holding the entry is refused: it reads every member strictly.
    EXPECT_KORRIN_ERROR(settings.updateConfig(parseJson(R"({"providerConfigs":{"OpenAI":{"model":"o","organization":"org-1"}}})")),
                        "\"providerConfigs.OpenAI.organization\" ist keine Einstellung");
}

// An Ollama address that no request can reach: an empty host or a port outside 1–65535, as an
// older version stored them. The default applies, and the stored text keeps them until changed.
TEST_F(SettingsStoreTest, AStoredEmptyOllamaHostOrPortOutOfRangeGivesTheDefault) {
    store(R"({"state":{"config":{"ollamaConfig":{"host":"","port":0,"model":"llama3.2"}}},"version":0})");
    test::LogCapture capture;
    SettingsStore settings(storage.get(), credentials);
    const auto& ollama = *settings.config().ollamaConfig;
    EXPECT_EQ(ollama.get(&OllamaConfig::host), "localhost");
    EXPECT_EQ(ollama.get(&OllamaConfig::port), 11434);
    EXPECT_TRUE(capture.contains("[Settings] Stored \"ollamaConfig.port\" muss eine ganze Zahl von 1 bis 65535 sein", log::Level::Warning));
    settings.patchConfig({{{"ollamaConfig", "port"}, 11500}});
    EXPECT_EQ(storedJson()["state"]["config"]["ollamaConfig"], parseJson(R"({"host":"","port":11500,"model":"llama3.2"})"));
    settings.patchConfig({{{"ollamaConfig", "host"}, ""}});
    EXPECT_EQ(storedJson()["state"]["config"]["ollamaConfig"], parseJson(R"({"port":11500,"model":"llama3.2"})"));
}

// A key changed by another process leaves the record's text as it was (it holds no key); the
// other store must still notice it, whether the key is set, replaced or removed.
TEST_F(SettingsStoreTest, AStoreNoticesAKeyAnotherProcessChangedAlone) {
    auto otherStorage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    SettingsStore mine(storage.get(), credentials);
    mine.updateConfig(parseJson(R"({"scoreThreshold":80})"));
    SettingsStore other(otherStorage.get(), credentials);
    for (const std::string key : {"sk-ant-first-0001", "sk-ant-second-0002", ""}) {
        SCOPED_TRACE(key);
        const auto textBefore = storedText();
        other.updateConfigFrom([&](const AppSettings& current) {
            AppSettings partial;
            partial.providerConfigs = current.providerConfigs;
            partial.providerConfigs->find("Claude")->apiKey = key;
            return partial;
        });
        EXPECT_EQ(storedText(), textBefore);
        EXPECT_TRUE(mine.refresh());
        EXPECT_EQ(mine.config().providerConfigs->find("Claude")->apiKey, key);
    }
}

TEST_F(SettingsStoreTest, AStoreReadsAnotherProcesssChangeWhenItRefreshes) {
    auto otherStorage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    SettingsStore mine(storage.get(), credentials);
    SettingsStore other(otherStorage.get(), credentials);
    std::vector<AppSettings> told;
    auto unsubscribe = mine.subscribe([&](const SettingsState& next, const SettingsState&) { told.push_back(next.config); });
    EXPECT_FALSE(mine.refresh());

    const std::string key = "sk-ant-other-process-0042";
    other.updateConfigFrom([&](const AppSettings& current) {
        auto configs = *current.providerConfigs;
        configs.find("Claude")->apiKey = key;
        AppSettings partial;
        partial.providerConfigs = configs;
        partial.scoreThreshold = 91;
        return partial;
    });
    EXPECT_EQ(mine.config().scoreThreshold, 85);
    EXPECT_TRUE(mine.refresh());
    EXPECT_EQ(mine.config().scoreThreshold, 91);
    EXPECT_EQ(mine.config().activeProviderConfig()->apiKey, key);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].scoreThreshold, 91);
    // Nothing new: no second read, no second notice.
    EXPECT_FALSE(mine.refresh());
    // Another process's write of another key is noticed, but the record is the same: no one is told.
    otherStorage->setItem("korrin-profiles", R"({"state":{},"version":0})");
    EXPECT_TRUE(mine.refresh());
    EXPECT_EQ(told.size(), 1u);
    // This store's next change keeps the key the other process stored.
    mine.updateConfig(parseJson(R"({"writeJournal":false})"));
    EXPECT_EQ(credentials.get("Claude"), key);
    EXPECT_EQ(storedText()->find(key), std::string::npos);
}

TEST(ModelCatalog, DefaultsMatchTheSettings) {
    ASSERT_EQ(modelCatalog().size(), 5u);
    for (const auto& entry : modelCatalog()) {
        const auto* config = AppSettings::defaults().providerConfigs->find(entry.provider);
        ASSERT_NE(config, nullptr) << entry.provider;
        EXPECT_EQ(entry.defaultModel, config->model) << entry.provider;
        EXPECT_FALSE(entry.models.empty());
    }
    EXPECT_EQ(modelCatalogFor("OpenAI")->models.size(), 5u);
    EXPECT_EQ(modelCatalogFor("Claude")->models[2].label, "Bestes Modell — für Teacher empfohlen");
    EXPECT_EQ(modelCatalogFor("Mistral"), nullptr);
}

} // namespace
} // namespace korrin::settings
