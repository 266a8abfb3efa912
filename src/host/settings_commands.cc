#include "host/settings_commands.h"

#include "core/error.h"
#include "core/text.h"
#include "host/command_registry.h"
#include "host/core_services.h"
#include "settings/settings_store.h"

namespace korrin::host {

Json pageSettingsJson(const settings::SettingsStore& store) {
    Json json = settings::toJson(store.config(), settings::ApiKeys::Blank);
    if (json.contains("providerConfigs") && json["providerConfigs"].is_object()) {
        const auto* configs = store.config().providerConfigs ? &*store.config().providerConfigs : nullptr;
        for (auto& [name, entry] : json["providerConfigs"].items()) {
            if (!entry.is_object()) continue;
            entry.erase("apiKey");
            const auto* config = configs ? configs->find(name) : nullptr;
            entry["keySet"] = config && config->apiKey && !trim(*config->apiKey).empty();
        }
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
        return json;
    });
    commands.add("settings.update", {{"changes", ArgType::Object}}, [&store](const Json& args) {
        try {
            store.updateConfig(args.at("changes"));
        } catch (const Error& e) {
            throw Error("settings.update: " + e.message());
        }
        return pageSettingsJson(store);
    });
}

} // namespace korrin::host
