#include "host/settings_commands.h"

#include "core/cancel.h"
#include "core/error.h"
#include "core/text.h"
#include "engine/session_texts.h"
#include "host/command_registry.h"
#include "host/core_services.h"
#include "host/host_texts.h"
#include "providers/chat_provider.h"
#include "providers/connection_test.h"
#include "providers/model_list.h"
#include "settings/base_url.h"
#include "settings/model_catalog.h"
#include "settings/settings_change.h"
#include "settings/settings_store.h"
#include "settings/settings_texts.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <string>

namespace korrin::host {
namespace {

using settings::AppSettings;

// A partial record from a page, read strictly. The page never holds a key, so an entry without
// `apiKey` keeps the key that `current` has for that service; "" removes it; a text replaces it.
AppSettings fromPage(const Json& changes, const AppSettings& current) {
    AppSettings partial = settings::appSettingsFromJson(changes, settings::ReadMode::Strict);
    settings::keepStoredKeys(partial, current);
    return partial;
}

// The connection tests under way, by the id the page gave each, so that the page can cancel its
// own. In serve mode a cancel may overtake the test it cancels (two requests, two connections),
// so a cancel for an unknown id is remembered, and a test with that id ends at once when it comes.
class ConnectionTests {
public:
    CancelSignal start(const std::string& id) {
        if (auto early = std::find(m_cancelledEarly.begin(), m_cancelledEarly.end(), id); early != m_cancelledEarly.end()) {
            m_cancelledEarly.erase(early);
            throw Error::abort();
        }
        if (m_running.contains(id))
            throw Error(testAlreadyRunningMessage(id));
        return m_running.emplace(id, CancelSource()).first->second.signal();
    }

    void finish(const std::string& id) { m_running.erase(id); }

    void cancel(const std::string& id) {
        if (auto running = m_running.find(id); running != m_running.end()) {
            running->second.abort();
            return;
        }
        // A cancel for a test that has already ended is remembered too; a few are enough.
        m_cancelledEarly.push_back(id);
        if (m_cancelledEarly.size() > kRemembered) m_cancelledEarly.pop_front();
    }

private:
    static constexpr std::size_t kRemembered = 16;
    std::map<std::string, CancelSource> m_running;
    std::deque<std::string> m_cancelledEarly;
};

// Ends a test's entry however its coroutine ends.
struct RunningTest {
    std::shared_ptr<ConnectionTests> tests;
    std::string id;
    ~RunningTest() { tests->finish(id); }
};

// The record a connection test or a model list runs on: the page's working copy laid over the
// stored record, the asked service's key (typed, or else the one the core holds) cleaned as a
// stored one would be. No service named: the working copy's active one.
AppSettings testedRecord(const Json& workingCopy, const AppSettings& current, std::string service = {}) {
    AppSettings config = settings::overlay(current, fromPage(workingCopy, current));
    if (service.empty()) service = config.get(&AppSettings::activeProvider);
    auto* entry = config.providerConfigs ? config.providerConfigs->find(service) : nullptr;
    if (entry && entry->apiKey) entry->apiKey = settings::cleanApiKey(service, *entry->apiKey);
    return config;
}

Json catalogJson() {
    Json list = Json::array();
    for (const auto& entry : settings::modelCatalog()) {
        Json models = Json::array();
        // List prices beside the models, by model id (a model without one is missing there).
        Json prices = Json::object();
        for (const auto& model : entry.models) {
            models.push_back(Json{{"id", model.id}, {"label", model.label}});
            if (model.price) prices[model.id] = Json{{"input", model.price->input}, {"output", model.price->output}};
        }
        list.push_back(Json{{"provider", entry.provider},
                            {"defaultModel", entry.defaultModel},
                            {"overviewUrl", entry.overviewUrl},
                            {"publicAddress", std::string(providers::publicServiceAddress(entry.provider))},
                            {"models", std::move(models)},
                            {"prices", std::move(prices)},
                            {"pricesAsOf", std::string(settings::kModelPricesAsOf)}});
    }
    return list;
}

} // namespace

Json pageSettingsJson(const settings::SettingsStore& store) {
    Json json = settings::toJson(store.config(), settings::ApiKeys::Blank);
    if (json.contains("providerConfigs") && json["providerConfigs"].is_object()) {
        const auto* configs = store.config().providerConfigs ? &*store.config().providerConfigs : nullptr;
        for (auto& [name, entry] : json["providerConfigs"].items()) {
            if (!entry.is_object()) continue;
            entry.erase("apiKey");
            const auto* config = configs ? configs->find(name) : nullptr;
            entry["keySet"] = config && config->apiKey && !trim(*config->apiKey).empty();
            entry["keyFromEnvironment"] = store.keyFromEnvironment(name);
        }
    }
    // The password likewise: never to the page, only whether the credential store holds one.
    if (json.contains("teamStore") && json["teamStore"].is_object()) {
        const auto& team = store.config().teamStore;
        json["teamStore"]["hasPassword"] = team && team->hasPassword();
    }
    return json;
}

void registerSettingsCommands(CommandRegistry& commands, CoreServices& services) {
    auto& store = services.settings();
    commands.add("settings.get", {}, [&store](const Json&) {
        // Another process (`korrin config set`, a second window) may have changed the record.
        store.refresh();
        return pageSettingsJson(store);
    });
    commands.add("settings.keyStorage", {}, [&store](const Json&) {
        Json json = Json::object();
        json["persistent"] = store.keysPersist();
        json["warning"] = store.credentialWarning();
        Json variables = Json::object();
        for (auto name : settings::kProviderNames) {
            auto variable = settings::apiKeyEnvironmentVariable(name);
            if (!variable.empty()) variables[std::string(name)] = std::string(variable);
        }
        json["environmentVariables"] = std::move(variables);
        return json;
    });
    commands.add("settings.modelCatalog", {}, [](const Json&) { return catalogJson(); });
    commands.add("settings.update", {{"changes", ArgType::Object}}, [&store](const Json& args) {
        try {
            store.updateConfigFrom([&](const AppSettings& current) { return fromPage(args.at("changes"), current); });
        } catch (const Error& e) {
            throw Error("settings.update: " + e.message());
        }
        return pageSettingsJson(store);
    });
    // What the settings panel saves: only the members the user changed, each by its path, laid
    // over the record as stored at that moment.
    commands.add("settings.patch", {{"changes", ArgType::Array}}, [&store](const Json& args) {
        try {
            store.patchConfig(settings::settingsChangesFromJson(args.at("changes")));
        } catch (const Error& e) {
            throw Error("settings.patch: " + e.message());
        }
        return pageSettingsJson(store);
    });

    auto tests = std::make_shared<ConnectionTests>();
    commands.addAsync("settings.testConnection", {{"testId", ArgType::String}, {"config", ArgType::Object}},
                      [tests, &store](Json args) -> asio::awaitable<Json> {
                          const std::string id = args.at("testId").get<std::string>();
                          // The keys as the core holds them now, whichever process stored them.
                          store.refresh();
                          AppSettings config;
                          try {
                              config = testedRecord(args.at("config"), store.config());
                          } catch (const Error& e) {
                              throw Error("settings.testConnection: " + e.message());
                          }
                          // The panel shows this as it stands, as a session start would say it.
                          if (!config.activeServiceHasKey())
                              throw Error(engine::missingApiKeyMessage(config.get(&AppSettings::activeProvider)));
                          auto signal = tests->start(id);
                          RunningTest running{tests, id};
                          // Named locals: GCC 12 destroys a temporary argument of a coroutine call
                          // inside co_await twice.
                          auto test = providers::testConnection(std::move(config), signal);
                          std::string line = co_await std::move(test);
                          co_return Json(std::move(line));
                      });
    // "Modelle laden": what the service lists, asked with the working copy's address and key.
    commands.addAsync("settings.listModels", {{"service", ArgType::String}, {"config", ArgType::Object}},
                      [&store](Json args) -> asio::awaitable<Json> {
                          const std::string service = args.at("service").get<std::string>();
                          if (!settings::isProviderName(service))
                              throw Error("settings.listModels: " + settings::notAProviderMessage(service));
                          store.refresh();
                          AppSettings config;
                          try {
                              config = testedRecord(args.at("config"), store.config(), service);
                          } catch (const Error& e) {
                              throw Error("settings.listModels: " + e.message());
                          }
                          if (!config.serviceHasKey(service)) throw Error(engine::missingApiKeyMessage(service));
                          auto list = providers::listModels(std::move(config), service);
                          std::vector<std::string> models = co_await std::move(list);
                          co_return Json(std::move(models));
                      });
    // The notes under the "Basis-URL" field while it is typed: why it would be refused, and
    // whether a key would travel unencrypted to another machine.
    commands.add("settings.checkBaseUrl",
                 {{"service", ArgType::String}, {"baseUrl", ArgType::String}, {"hasKey", ArgType::Boolean}},
                 [](const Json& args) {
                     const std::string service = args.at("service").get<std::string>();
                     const std::string url = args.at("baseUrl").get<std::string>();
                     const auto refusal = settings::baseUrlRefusal("providerConfigs." + service + ".baseUrl", url);
                     const auto warning = refusal ? std::nullopt
                                                  : settings::plainHttpKeyWarning(service, url, args.at("hasKey").get<bool>());
                     return Json{{"refusal", refusal ? Json(*refusal) : Json()}, {"warning", warning ? Json(*warning) : Json()}};
                 });
    commands.add("settings.cancelTest", {{"testId", ArgType::String}}, [tests](const Json& args) {
        tests->cancel(args.at("testId").get<std::string>());
        return Json(nullptr);
    });
}

} // namespace korrin::host
