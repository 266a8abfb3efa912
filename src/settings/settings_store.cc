#include "settings/settings_store.h"

#include "core/error.h"
#include "core/id.h"
#include "core/log.h"

#include <cstdlib>

namespace korrin::settings {

SettingsStore::SettingsStore(KeyValueStorage* storage, CredentialStore& credentials)
    : PersistedStore<SettingsState>(storage, kStorageKey, SettingsState{AppSettings::defaults()}),
      m_storage(storage),
      m_credentials(credentials) {
    load();
}

SettingsState SettingsStore::overlayStored(const SettingsState& current, const Json& stored) {
    SettingsState next = current;
    if (stored.contains("config")) {
        const auto& config = stored["config"];
        if (config.is_object()) {
            next.config = appSettingsFromJson(config, ReadMode::Lenient);
        } else if (!config.is_null()) {
            log::warning("Settings", "Stored \"config\" is not an object; using the defaults");
        }
    }
    return next;
}

Json SettingsStore::persistedState(const SettingsState& state) {
    Json out = Json::object();
    out["config"] = toJson(state.config, ApiKeys::Blank);
    return out;
}

SettingsState SettingsStore::loaded(SettingsState state) {
    state.config = withKeys(std::move(state.config));
    return state;
}

AppSettings SettingsStore::withKeys(AppSettings record) {
    // What another process stored or removed counts now, not what this store saw before.
    m_storedKeys.clear();
    m_environmentKeys.clear();
    withTeamPassword(record);
    if (!record.providerConfigs) return record;
    for (auto& [name, entry] : record.providerConfigs->entries()) {
        if (!isProviderName(name)) continue;
        std::optional<std::string> stored;
        try {
            stored = m_credentials.get(name);
        } catch (const Error& e) {
            log::warning("Settings", "Cannot read the API key for " + name + ": " + e.message());
        }
        if (stored) m_storedKeys[name] = *stored;
        if (entry.apiKey && !entry.apiKey->empty()) continue; // an older record's key in the clear
        if (stored && !stored->empty()) {
            entry.apiKey = *stored;
            continue;
        }
        auto variable = apiKeyEnvironmentVariable(name);
        const char* fromEnvironment = variable.empty() ? nullptr : std::getenv(std::string(variable).c_str());
        if (fromEnvironment && fromEnvironment[0] != '\0') {
            entry.apiKey = fromEnvironment;
            m_environmentKeys[name] = fromEnvironment;
        }
    }
    // Keys are part of the record in memory; the stored text does not change by loading them.
    return record;
}

void SettingsStore::withTeamPassword(AppSettings& record) {
    // Asked only when the record has a team store: without one nothing else reaches the keyring.
    if (!record.teamStore) return;
    const std::string name(kTeamPasswordName);
    std::optional<std::string> stored;
    try {
        stored = m_credentials.get(name);
    } catch (const Error& e) {
        log::warning("Settings", "Cannot read the team store's password: " + e.message());
    }
    if (stored) m_storedKeys[name] = *stored;
    auto& password = record.teamStore->password;
    if (password && !password->empty()) return; // one in the clear moves with the next write
    if (stored && !stored->empty()) password = *stored;
}

bool SettingsStore::keyFromEnvironment(const std::string& provider) const {
    auto it = m_environmentKeys.find(provider);
    if (it == m_environmentKeys.end()) return false;
    const auto* entry = config().providerConfigs ? config().providerConfigs->find(provider) : nullptr;
    return entry && entry->apiKey == it->second;
}

bool SettingsStore::storeSecret(const std::string& name, const std::string& secret) {
    auto stored = m_storedKeys.find(name);
    if (secret.empty()) {
        if (stored == m_storedKeys.end()) return false;
        m_credentials.remove(name);
        m_storedKeys.erase(stored);
        return true;
    }
    if (stored != m_storedKeys.end() && stored->second == secret) return false;
    m_credentials.set(name, secret);
    m_storedKeys[name] = secret;
    return true;
}

bool SettingsStore::storeKeys(const AppSettings& record) {
    bool changed = false;
    for (auto providerName : kProviderNames) {
        std::string name(providerName);
        const auto* entry = record.providerConfigs ? record.providerConfigs->find(name) : nullptr;
        std::string key = entry && entry->apiKey ? *entry->apiKey : "";
        auto environment = m_environmentKeys.find(name);
        if (!key.empty() && environment != m_environmentKeys.end() && environment->second == key) continue;
        changed = storeSecret(name, key) || changed;
    }
    const auto* team = record.teamStore ? &*record.teamStore : nullptr;
    changed = storeSecret(std::string(kTeamPasswordName), team ? team->password.value_or("") : "") || changed;
    return changed;
}

void SettingsStore::beforeWrite(const SettingsState& state) {
    // The record's text does not change with a key (it holds none), and a write of the same text
    // leaves the storage as it was, so other processes would never look at the keys again. A new
    // mark beside the record, in the same transaction, tells them.
    if (storeKeys(state.config) && m_storage) m_storage->setItem(kKeysChangedKey, generateId());
}

void SettingsStore::updateConfig(const AppSettings& partial) {
    updateConfigFrom([&](const AppSettings&) { return partial; });
}

void SettingsStore::updateConfig(const Json& partial) {
    updateConfig(appSettingsFromJson(partial, ReadMode::Strict));
}

namespace {

// Keys that the change brings are cleaned before they are kept; keys already in the record (one
// from the environment, say) are left as they are, so a change elsewhere never fails on them.
void cleanNewKeys(AppSettings& partial, const AppSettings& current) {
    if (!partial.providerConfigs) return;
    for (auto& [name, entry] : partial.providerConfigs->entries()) {
        if (!entry.apiKey || entry.apiKey->empty()) continue;
        const auto* before = current.providerConfigs ? current.providerConfigs->find(name) : nullptr;
        if (before && before->apiKey == entry.apiKey) continue;
        entry.apiKey = cleanApiKey(name, *entry.apiKey);
    }
}

} // namespace

void SettingsStore::updateConfigFrom(const std::function<AppSettings(const AppSettings& current)>& partialFor) {
    commit([&](const SettingsState& current) {
        AppSettings partial = partialFor(current.config);
        cleanNewKeys(partial, current.config);
        return SettingsState{overlay(current.config, partial)};
    });
}

void SettingsStore::patchConfig(const std::vector<SettingsChange>& changes) {
    commit([&](const SettingsState& current) {
        AppSettings next = applyChanges(current.config, changes);
        cleanNewKeys(next, current.config);
        return SettingsState{std::move(next)};
    });
}

} // namespace korrin::settings
