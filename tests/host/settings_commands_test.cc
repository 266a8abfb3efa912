// The commands "settings.*" through the bridge, as the settings panel sends them: the real host
// runtime on its engine thread, its storage in a temporary home, connection tests over loopback to
// the fake model server. No stored key may reach a response or an event.
#include "host/settings_commands.h"

#include "core/credential_store.h"
#include "host/host_runtime.h"
#include "settings/model_catalog.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/korrin_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

namespace korrin::host {
namespace {

using test::FakeReply;

const std::string kTypedKey = "sk-ant-typed-4711-GEHEIM-panel";

bool keyringRunning() {
    const char* mode = std::getenv("KORRIN_TEST_KEYRING");
    return mode && std::string(mode) == "unlocked";
}

class SettingsCommands : public ::testing::Test {
protected:
    SettingsCommands() {
        // Without a keyring run the keys stay in memory; the services' key variables stay out.
        if (!keyringRunning()) noBus.emplace("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY", "OPENROUTER_API_KEY"})
            noKeys.emplace_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }

    ~SettingsCommands() override { stop(); }

    void start() {
        runtime = std::make_unique<HostRuntime>(FrontEnd::Serve);
        subscription = runtime->events().subscribe([this](const std::string&, const std::string& message) {
            std::lock_guard lock(mutex);
            seen.push_back(message);
        });
    }

    void stop() {
        if (!runtime) return;
        runtime->events().unsubscribe(subscription);
        runtime.reset();
    }

    // Sends a request as a page does; the answer arrives as a future of the whole response.
    std::future<Json> send(const std::string& command, Json args = Json::object()) {
        if (!runtime) start();
        auto answer = std::make_shared<std::promise<Json>>();
        auto future = answer->get_future();
        Json request = {{"id", 1}, {"command", command}, {"args", std::move(args)}};
        runtime->bridge().handle(toJsonLine(request), [this, answer](std::string response) {
            {
                std::lock_guard lock(mutex);
                seen.push_back(response);
            }
            answer->set_value(Json::parse(response));
        });
        return future;
    }

    Json ask(const std::string& command, Json args = Json::object()) {
        const Json response = send(command, std::move(args)).get();
        EXPECT_EQ(response["ok"], true) << response;
        return response["result"];
    }

    // The error a command fails with, as {name, message}.
    Json failure(const std::string& command, Json args) {
        const Json response = send(command, std::move(args)).get();
        EXPECT_EQ(response["ok"], false) << response;
        return response["error"];
    }

    // Every response and event the pages were sent that holds the text.
    std::vector<std::string> sentHolding(const std::string& text) {
        std::lock_guard lock(mutex);
        std::vector<std::string> hits;
        for (const auto& message : seen)
            if (message.find(text) != std::string::npos) hits.push_back(message);
        return hits;
    }

    std::vector<std::string> filesHolding(const std::string& text) {
        std::vector<std::string> hits;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
            if (entry.is_regular_file() && test::readFile(entry.path()).find(text) != std::string::npos)
                hits.push_back(entry.path().string());
        return hits;
    }

    // Claude at the fake server, as the panel saves it.
    Json pointClaudeAtServer(Json extra = Json::object()) {
        Json claude = {{"model", "modell-x"}, {"baseUrl", server.url()}};
        claude.update(extra);
        return ask("settings.update", {{"changes", {{"activeProvider", "Claude"}, {"providerConfigs", {{"Claude", claude}}}}}});
    }

    test::TempHome home;
    std::optional<test::ScopedEnv> noBus;
    std::vector<std::unique_ptr<test::ScopedEnv>> noKeys;
    test::FakeModelServer server;
    std::unique_ptr<HostRuntime> runtime;
    std::uint64_t subscription = 0;
    std::mutex mutex;
    std::vector<std::string> seen;
};

TEST_F(SettingsCommands, ThePageSeesWhetherAKeyIsSetNeverTheKey) {
    test::ScopedEnv environmentKey("OPENAI_API_KEY", "sk-openai-from-environment-42");
    const Json settings = ask("settings.get");
    for (const auto& [name, entry] : settings["providerConfigs"].items()) {
        EXPECT_FALSE(entry.contains("apiKey")) << name;
        EXPECT_EQ(entry["keySet"], name == "OpenAI") << name;
        EXPECT_EQ(entry["keyFromEnvironment"], name == "OpenAI") << name;
    }
    const Json saved = pointClaudeAtServer({{"apiKey", kTypedKey}});
    EXPECT_EQ(saved["providerConfigs"]["Claude"]["keySet"], true);
    EXPECT_EQ(saved["providerConfigs"]["Claude"]["keyFromEnvironment"], false);
    EXPECT_FALSE(saved["providerConfigs"]["Claude"].contains("apiKey"));

    const Json storage = ask("settings.keyStorage");
    EXPECT_EQ(storage["persistent"], keyringRunning());
    EXPECT_EQ(storage["warning"], keyringRunning() ? std::string() : credentialStoreWarning(CredentialStoreStatus::NoSessionBus));
    EXPECT_EQ(storage["environmentVariables"],
              (Json{{"Claude", "ANTHROPIC_API_KEY"}, {"OpenAI", "OPENAI_API_KEY"}, {"Gemini", "GEMINI_API_KEY"},
                    {"OpenRouter", "OPENROUTER_API_KEY"}}));
}

// The page's working copy has no keys: an entry without `apiKey` keeps the stored key, a typed key
// replaces it, "" removes it. The request header of a connection test tells which key the core holds.
TEST_F(SettingsCommands, AnEntryWithoutKeyKeepsTheStoredKey) {
    pointClaudeAtServer({{"apiKey", kTypedKey}});
    struct Case { const char* name; Json claude; std::optional<std::string> header; };
    const Case cases[] = {
        {"no apiKey keeps it", {{"model", "modell-y"}, {"baseUrl", server.url()}}, kTypedKey},
        {"a null apiKey keeps it", {{"apiKey", nullptr}, {"baseUrl", server.url()}}, kTypedKey},
        {"a typed key replaces it", {{"apiKey", "sk-ant-second-key-0815"}, {"baseUrl", server.url()}}, "sk-ant-second-key-0815"},
        {"an empty apiKey removes it", {{"apiKey", ""}, {"baseUrl", server.url()}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json saved = ask("settings.update", {{"changes", {{"providerConfigs", {{"Claude", c.claude}}}}}});
        EXPECT_EQ(saved["providerConfigs"]["Claude"]["keySet"], c.header.has_value());
        if (!c.header) {
            EXPECT_EQ(failure("settings.testConnection", {{"testId", "t"}, {"config", Json::object()}})["message"],
                      "Kein API-Key für Claude konfiguriert. Bitte in den Einstellungen eintragen.");
            continue;
        }
        server.clearRequests();
        ask("settings.testConnection", {{"testId", "t"}, {"config", Json::object()}});
        EXPECT_EQ(server.lastRequest().header("x-api-key"), c.header);
    }
}

// Refused input names the member (or, for a key, says in German what is wrong) and stores nothing.
TEST_F(SettingsCommands, BadChangesAreRefusedAndStoreNothing) {
    pointClaudeAtServer({{"apiKey", kTypedKey}});
    const Json before = ask("settings.get");
    struct Case { Json changes; std::string message; };
    const Case cases[] = {
        {{{"scoreThreshold", "90"}}, "settings.update: \"scoreThreshold\" muss eine ganze Zahl sein"},
        {{{"innerLoopMaxRounds", 2.5}}, "settings.update: \"innerLoopMaxRounds\" muss eine ganze Zahl sein"},
        {{{"similarityThreshold", "hoch"}}, "settings.update: \"similarityThreshold\" muss eine Zahl sein"},
        {{{"writeJournal", "ja"}}, "settings.update: \"writeJournal\" muss true oder false sein"},
        {{{"theme", "dunkel"}}, "settings.update: \"theme\" ist keine Einstellung"},
        {{{"providerConfigs", {{"Claude", {{"keySet", true}}}}}}, "settings.update: \"providerConfigs.Claude.keySet\" ist keine Einstellung"},
        {{{"providerConfigs", {{"Mistral", Json::object()}}}},
         "settings.update: \"providerConfigs.Mistral\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)"},
        {{{"providerConfigs", {{"Claude", {{"apiKey", "sk-ant-one\nsk-ant-two"}}}}}},
         "settings.update: Der API-Key für Claude enthält einen Zeilenumbruch. Bitte nur den Schlüssel selbst eingeben, "
         "in einer Zeile."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Json error = failure("settings.update", {{"changes", c.changes}});
        EXPECT_EQ(error["message"], c.message);
        EXPECT_EQ(ask("settings.get"), before);
    }
    server.clearRequests();
    ask("settings.testConnection", {{"testId", "t"}, {"config", Json::object()}});
    EXPECT_EQ(server.lastRequest().header("x-api-key"), kTypedKey);
}

// The test runs on the page's working copy laid over the stored record: unsaved changes are
// tested, the typed key if there is one and else the stored key, and nothing of it is stored.
TEST_F(SettingsCommands, AConnectionTestRunsOnTheWorkingCopy) {
    const std::string body = R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key )" +
                             std::string(100, 'x') + R"("}})";
    pointClaudeAtServer({{"apiKey", kTypedKey}});
    const Json stored = ask("settings.get");
    struct Case {
        const char* name;
        Json workingCopy;
        std::optional<FakeReply> reply;
        std::string shown; // the result, or the error's message
        std::optional<std::string> header;
    };
    const Case cases[] = {
        {"the stored record", Json::object(), std::nullopt, "Verbindung OK · Antwort: \"Alles klar, OK.\"", kTypedKey},
        {"an unsaved model and a typed key",
         {{"providerConfigs", {{"Claude", {{"model", "modell-ungespeichert"}, {"apiKey", " sk-ant-getippt-1234 "}, {"baseUrl", server.url()}}}}}},
         std::nullopt, "Verbindung OK · Antwort: \"Alles klar, OK.\"", "sk-ant-getippt-1234"},
        {"a long reply is read to 50 characters and shown to 60",
         Json::object(), FakeReply::streamOf({std::string(40, 'a'), std::string(30, 'b'), std::string(30, 'c')}),
         "Verbindung OK · Antwort: \"" + std::string(40, 'a') + std::string(20, 'b') + "\"", kTypedKey},
        {"a reply that echoes the key shows its mask",
         Json::object(), FakeReply::streamOf({"Dein Key: " + kTypedKey}),
         "Verbindung OK · Antwort: \"Dein Key: sk-a…••••\"", kTypedKey},
        {"a service error is cut to 120 characters",
         Json::object(), FakeReply::error(401, body), ("Claude API error 401: " + body).substr(0, 120), kTypedKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clearRequests();
        server.clearReplies();
        server.setDefaultReply(c.reply.value_or(FakeReply::streamOf({"  Alles ", "klar, OK.  "})));
        const Json response = send("settings.testConnection", {{"testId", c.name}, {"config", c.workingCopy}}).get();
        const Json shown = response["ok"] == true ? response["result"] : response["error"]["message"];
        EXPECT_EQ(shown, c.shown) << response;
        ASSERT_EQ(server.requestCount(), 1u);
        const auto request = server.lastRequest();
        EXPECT_EQ(request.header("x-api-key"), c.header);
        const Json expectedModel = c.workingCopy.contains("providerConfigs") ? "modell-ungespeichert" : "modell-x";
        EXPECT_EQ(request.json()["model"], expectedModel);
        EXPECT_EQ(request.json()["max_tokens"], 20);
        EXPECT_EQ(request.json()["temperature"], 0);
        EXPECT_EQ(request.systemPrompt(), "You are a test assistant.");
        EXPECT_EQ(request.userText(), "Reply with exactly: OK");
    }
    EXPECT_EQ(ask("settings.get"), stored);
    EXPECT_TRUE(sentHolding("sk-ant-getippt-1234").empty());
    EXPECT_TRUE(sentHolding(kTypedKey).empty());
}

TEST_F(SettingsCommands, OllamaIsTestedWithoutKeyAtTheWorkingCopysHostAndPort) {
    const Json ollama = {{"host", "127.0.0.1"}, {"port", server.port()}};
    EXPECT_EQ(ask("settings.testConnection", {{"testId", "o"}, {"config", {{"activeProvider", "Ollama"}, {"ollamaConfig", ollama}}}}),
              "Verbindung OK · Antwort: \"OK\"");
    EXPECT_EQ(server.lastRequest().target, "/api/chat");
    EXPECT_EQ(server.lastRequest().json()["model"], "llama3.2");
    // Nothing was stored: the stored record still names Claude and the default Ollama address.
    const Json settings = ask("settings.get");
    EXPECT_EQ(settings["activeProvider"], "Claude");
    EXPECT_EQ(settings["ollamaConfig"]["port"], 11434);

    const Json error = failure("settings.testConnection", {{"testId", "g"}, {"config", {{"activeProvider", "Gemini"}}}});
    EXPECT_EQ(error["message"], "Kein API-Key für Gemini konfiguriert. Bitte in den Einstellungen eintragen.");
    const Json bad = failure("settings.testConnection", {{"testId", "b"}, {"config", {{"outerLoopMaxCycles", "3"}}}});
    EXPECT_EQ(bad["message"], "settings.testConnection: \"outerLoopMaxCycles\" muss eine ganze Zahl sein");
    EXPECT_EQ(server.requestCount(), 1u);
}

// A test whose request waits (headers that never come) ends with AbortError once the page cancels
// it, and its connection closes; a cancel that overtakes its test ends that test at once.
TEST_F(SettingsCommands, ACancelledTestEndsWithAbortError) {
    FakeReply never;
    never.fault = FakeReply::Fault::NoHeaders;
    server.setDefaultReply(never);
    pointClaudeAtServer({{"apiKey", kTypedKey}});
    auto pending = send("settings.testConnection", {{"testId", "lang"}, {"config", Json::object()}});
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_EQ(ask("settings.cancelTest", {{"testId", "lang"}}), nullptr);
    const Json response = pending.get();
    EXPECT_EQ(response["ok"], false);
    EXPECT_EQ(response["error"]["name"], "AbortError") << response;
    EXPECT_TRUE(server.waitForNoConnections());

    EXPECT_EQ(ask("settings.cancelTest", {{"testId", "früh"}}), nullptr);
    EXPECT_EQ(failure("settings.testConnection", {{"testId", "früh"}, {"config", Json::object()}})["name"], "AbortError");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(SettingsCommands, TheModelCatalogComesFromTheCore) {
    const Json catalog = ask("settings.modelCatalog");
    ASSERT_EQ(catalog.size(), settings::modelCatalog().size());
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        const auto& entry = settings::modelCatalog()[i];
        EXPECT_EQ(catalog[i]["provider"], entry.provider);
        EXPECT_EQ(catalog[i]["defaultModel"], entry.defaultModel);
        EXPECT_EQ(catalog[i]["overviewUrl"], entry.overviewUrl);
        ASSERT_EQ(catalog[i]["models"].size(), entry.models.size());
        EXPECT_EQ(catalog[i]["models"][0], (Json{{"id", entry.models[0].id}, {"label", entry.models[0].label}}));
    }
    EXPECT_EQ(catalog[0]["models"][2]["label"], "Bestes Modell — für Teacher empfohlen");
    // The "Basis-URL" placeholder is where the provider sends a request without one.
    EXPECT_EQ(catalog[0]["publicAddress"], "https://api.anthropic.com");
    EXPECT_EQ(catalog[4]["publicAddress"], "");
}

TEST_F(SettingsCommands, TheCatalogCarriesTheListPricesAndTheirDate) {
    const Json catalog = ask("settings.modelCatalog");
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(catalog[i]["pricesAsOf"], std::string(settings::kModelPricesAsOf));
        for (const auto& model : settings::modelCatalog()[i].models) {
            ASSERT_TRUE(model.price) << model.id;
            EXPECT_EQ(catalog[i]["prices"][model.id],
                      (Json{{"input", model.price->input}, {"output", model.price->output}}));
        }
    }
    EXPECT_EQ(catalog[1]["prices"]["gpt-4.1"], (Json{{"input", 2.0}, {"output", 8.0}}));
}

// The role table, the prices, the budget and the comparison go through the one save path; bad
// values are refused with the core's German text and store nothing; null removes a field again.
TEST_F(SettingsCommands, TheAddedSettingsAreSavedRefusedAndRemoved) {
    const Json before = ask("settings.get");
    EXPECT_FALSE(before.contains("roleModels"));
    struct Case { Json changes; std::string message; };
    const Case cases[] = {
        {{{"roleModels", {{"devil", {{"service", "Mistral"}}}}}},
         "settings.update: \"roleModels.devil.service\": „Mistral“ ist kein Dienst. Möglich sind: Claude, OpenAI, "
         "Gemini, OpenRouter, Ollama."},
        {{{"modelPrices", {{"gpt-4.1", {{"input", "zwei"}, {"output", 8}}}}}},
         "settings.update: \"modelPrices.gpt-4.1.input\" muss eine Zahl ab 0 sein (USD je 1 Mio. Tokens), nicht "
         "\"zwei\"."},
        {{{"sessionTokenBudget", 0}},
         "settings.update: \"sessionTokenBudget\" muss eine ganze Zahl ab 1 sein (Tokens je Session), nicht 0."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failure("settings.update", {{"changes", c.changes}})["message"], c.message);
        EXPECT_EQ(ask("settings.get"), before);
    }
    const Json changes = {{"roleModels", {{"constructor", {{"service", "OpenAI"}, {"model", "gpt-4.1"}}},
                                          {"teacher", {{"service", "Gemini"}}}}},
                          {"modelPrices", {{"gpt-4.1", {{"input", 1.5}, {"output", 6}}}}},
                          {"sessionTokenBudget", 50000},
                          {"compareWithSingleAnswer", true}};
    const Json saved = ask("settings.update", {{"changes", changes}});
    for (const auto& [name, value] : changes.items()) EXPECT_EQ(saved[name], value) << name;
    EXPECT_EQ(ask("settings.get"), saved);
    const Json removed = ask("settings.update", {{"changes", {{"sessionTokenBudget", nullptr}, {"roleModels", nullptr}}}});
    EXPECT_FALSE(removed.contains("sessionTokenBudget"));
    EXPECT_FALSE(removed.contains("roleModels"));
    EXPECT_EQ(removed["compareWithSingleAnswer"], true);
}

// "Speichern" sends only the members the user changed. `korrin config set`, another process on
// the same data folder, changes a member of OpenAI's entry while the panel is open; the panel's
// save of Claude's model and key keeps it, and the reply is the record as stored.
TEST_F(SettingsCommands, APatchKeepsWhatAnotherProcessChangedAndAnswersWithTheStoredRecord) {
    pointClaudeAtServer({{"apiKey", kTypedKey}});
    ask("settings.update", {{"changes", {{"providerConfigs", {{"Claude", {{"model", "modell-x"}, {"baseUrl", server.url()}}},
                                                             {"OpenAI", {{"model", "gpt-4.1-mini"}, {"maxTokens", 4096},
                                                                         {"baseUrl", "http://proxy.example"}}}}}}}});
    const auto set = test::runKorrin("config set providerConfigs.OpenAI.maxTokens 2222", home.path(), {.timeoutSeconds = 30});
    ASSERT_EQ(set.status, 0) << set.err;

    const Json saved = ask("settings.patch", {{"changes", Json::array({{{"path", {"providerConfigs", "Claude", "model"}}, {"value", "claude-sonnet-4-6"}},
                                                                        {{"path", {"ollamaConfig", "host"}}, {"value", ""}}})}});
    EXPECT_EQ(saved["providerConfigs"]["OpenAI"],
              (Json{{"model", "gpt-4.1-mini"}, {"maxTokens", 2222}, {"baseUrl", "http://proxy.example"}, {"keySet", false},
                    {"keyFromEnvironment", false}}));
    EXPECT_EQ(saved["providerConfigs"]["Claude"]["model"], "claude-sonnet-4-6");
    EXPECT_EQ(saved["providerConfigs"]["Claude"]["baseUrl"], server.url());
    EXPECT_EQ(saved["providerConfigs"]["Claude"]["keySet"], true);
    EXPECT_FALSE(saved["ollamaConfig"].contains("host"));
    EXPECT_EQ(ask("settings.get"), saved);
    server.clearRequests();
    ask("settings.testConnection", {{"testId", "t"}, {"config", Json::object()}});
    EXPECT_EQ(server.lastRequest().header("x-api-key"), kTypedKey);
}

TEST_F(SettingsCommands, ABadPatchIsRefusedNamingItsMemberAndStoresNothing) {
    const Json before = ask("settings.get");
    struct Case { Json changes; std::string message; };
    const Case cases[] = {
        {Json::array({{{"path", {"ollamaConfig", "port"}}, {"value", 0}}}),
         "settings.patch: \"ollamaConfig.port\" muss eine ganze Zahl von 1 bis 65535 sein (der Port des Ollama-Servers), nicht 0."},
        {Json::array({{{"path", {"scoreThreshold"}}, {"value", 70}}, {{"path", {"ollamaConfig", "port"}}, {"value", 70000}}}),
         "settings.patch: \"ollamaConfig.port\" muss eine ganze Zahl von 1 bis 65535 sein (der Port des Ollama-Servers), nicht 70000."},
        {Json::array({{{"path", {"providerConfigs", "Claude", "keySet"}}, {"value", true}}}),
         "settings.patch: \"providerConfigs.Claude.keySet\" ist keine Einstellung"},
        {Json::array({{{"path", {"providerConfigs", "Claude", "apiKey"}}, {"value", "sk-ant-one\nsk-ant-two"}}}),
         "settings.patch: Der API-Key für Claude enthält einen Zeilenumbruch. Bitte nur den Schlüssel selbst eingeben, in einer Zeile."},
        {Json::array({"scoreThreshold"}), "settings.patch: \"changes[0]\" muss ein Objekt mit \"path\" und \"value\" sein"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failure("settings.patch", {{"changes", c.changes}})["message"], c.message);
        EXPECT_EQ(ask("settings.get"), before);
    }
    EXPECT_EQ(failure("settings.patch", {{"changes", {{"scoreThreshold", 70}}}})["message"],
              "settings.patch: das Argument \"changes\" muss eine Liste sein");
}

// The key a user gives (with `korrin config set-key` in a keyring run, or typed in the panel) is
// used for the request and reaches no response, no event and no file of the data folder.
TEST_F(SettingsCommands, NoKeyReachesAPage) {
    const std::string configKey = "sk-ant-from-config-set-key-9931";
    std::string usedKey = kTypedKey;
    start();
    ask("settings.get");
    if (keyringRunning()) {
        pointClaudeAtServer();
        const auto set = test::runKorrin("config set-key Claude", home.path(), {.input = configKey + "\n", .timeoutSeconds = 30});
        ASSERT_EQ(set.status, 0) << set.err;
        usedKey = configKey;
    } else {
        pointClaudeAtServer({{"apiKey", kTypedKey}});
    }
    // Every command that answers with settings or a test line, and the event of every change.
    EXPECT_EQ(ask("settings.get")["providerConfigs"]["Claude"]["keySet"], true);
    ask("settings.keyStorage");
    ask("settings.update", {{"changes", {{"scoreThreshold", 70}}}});
    server.setDefaultReply(FakeReply::streamOf({"Echo: " + usedKey}));
    ask("settings.testConnection", {{"testId", "echo"}, {"config", Json::object()}});
    EXPECT_EQ(server.lastRequest().header("x-api-key"), usedKey);
    server.setDefaultReply(FakeReply::error(401, R"({"error":"bad key )" + usedKey + R"("})"));
    failure("settings.testConnection", {{"testId", "error"}, {"config", Json::object()}});
    if (keyringRunning()) {
        // Then a key typed in the panel replaces it, in the keyring too.
        pointClaudeAtServer({{"apiKey", kTypedKey}});
        server.setDefaultReply(FakeReply::streamOf({"OK"}));
        ask("settings.testConnection", {{"testId", "typed"}, {"config", Json::object()}});
        EXPECT_EQ(server.lastRequest().header("x-api-key"), kTypedKey);
    }
    const Json removed = ask("settings.update", {{"changes", {{"providerConfigs", {{"Claude", {{"apiKey", ""}}}}}}}});
    EXPECT_EQ(removed["providerConfigs"]["Claude"]["keySet"], false);
    stop();
    EXPECT_FALSE(sentHolding("settings:changed").empty());
    for (const auto& key : {configKey, kTypedKey}) {
        EXPECT_EQ(sentHolding(key), std::vector<std::string>{}) << key;
        EXPECT_EQ(filesHolding(key), std::vector<std::string>{}) << key;
    }
    // The removal reached where keys are kept: a new run finds none.
    start();
    EXPECT_EQ(ask("settings.get")["providerConfigs"]["Claude"]["keySet"], false);
}

// The team store's password goes from the panel to where keys are kept; pages learn only whether
// there is one, and no file holds it.
TEST_F(SettingsCommands, NoTeamPasswordReachesAPage) {
    const std::string password = "team-geheim-from-the-panel-5521";
    auto patch = [&](std::vector<std::string> path, Json value) {
        return ask("settings.patch", {{"changes", Json::array({{{"path", path}, {"value", value}}})}});
    };
    start();
    EXPECT_FALSE(ask("settings.get").contains("teamStore"));
    patch({"teamStore", "url"}, "postgresql://anna@db.example/team");
    const Json stored = patch({"teamStore", "password"}, password);
    EXPECT_EQ(stored["teamStore"], parseJson(R"({"url":"postgresql://anna@db.example/team","hasPassword":true})"));
    EXPECT_EQ(ask("settings.get")["teamStore"]["hasPassword"], true);
    const Json refused = failure("settings.patch", {{"changes", Json::array({{{"path", {"teamStore", "url"}},
                                                                              {"value", "postgres://anna:" + password + "@db"}}})}});
    EXPECT_EQ(refused["message"], "settings.patch: \"teamStore.url\" darf kein Passwort enthalten; das Passwort gehört in "
                                  "den Schlüsselbund (korrin config set-key team) oder in KORRIN_TEAM_PASSWORD.");
    stop();
    EXPECT_EQ(sentHolding(password), std::vector<std::string>{});
    EXPECT_EQ(filesHolding(password), std::vector<std::string>{});
    // A new run finds it where it was kept; an empty one removes it.
    start();
    if (keyringRunning()) EXPECT_EQ(ask("settings.get")["teamStore"]["hasPassword"], true);
    EXPECT_EQ(patch({"teamStore", "password"}, "")["teamStore"]["hasPassword"], false);
}

} // namespace
} // namespace korrin::host
