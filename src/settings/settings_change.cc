#include "settings/settings_change.h"

#include "core/core_texts.h"
#include "core/error.h"
#include "settings/settings_texts.h"

#include <algorithm>

namespace korrin::settings {
namespace {

// The added fields whose members are entries of their own (a role, a price): when a change removes
// the last entry, the field goes too, as an empty one would only stand for "none".
constexpr std::string_view kFieldsOfEntries[] = {"roleModels", "modelPrices"};

// The value placed at the end of the path, inside objects named by the path's members.
Json wrapped(const std::vector<std::string>& path, const Json& value) {
    Json out = value;
    for (auto name = path.rbegin(); name != path.rend(); ++name) {
        Json parent = Json::object();
        parent[*name] = std::move(out);
        out = std::move(parent);
    }
    return out;
}

const Json* memberAt(const Json& json, const std::vector<std::string>& path) {
    const Json* at = &json;
    for (const auto& name : path) {
        if (!at->is_object() || !at->contains(name)) return nullptr;
        at = &(*at)[name];
    }
    return at;
}

void setMember(Json& json, const std::vector<std::string>& path, const Json& value) {
    Json* at = &json;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Json& next = (*at)[path[i]];
        if (!next.is_object()) next = Json::object();
        at = &next;
    }
    (*at)[path.back()] = value;
}

void removeMember(Json& json, const std::vector<std::string>& path) {
    Json* at = &json;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        if (!at->is_object() || !at->contains(path[i])) return;
        at = &(*at)[path[i]];
    }
    if (!at->is_object()) return;
    at->erase(path.back());
    const auto& field = path.front();
    const bool ofEntries = std::find(std::begin(kFieldsOfEntries), std::end(kFieldsOfEntries), field) != std::end(kFieldsOfEntries);
    if (ofEntries && path.size() == 2 && json[field].is_object() && json[field].empty()) json.erase(field);
}

} // namespace

void keepStoredKeys(AppSettings& partial, const std::function<std::optional<std::string>(const std::string& service)>& storedKey) {
    if (!partial.providerConfigs) return;
    for (auto& [name, entry] : partial.providerConfigs->entries())
        if (!entry.apiKey) entry.apiKey = storedKey(name);
}

void keepStoredKeys(AppSettings& partial, const AppSettings& current) {
    keepStoredKeys(partial, [&](const std::string& service) -> std::optional<std::string> {
        const auto* stored = current.providerConfigs ? current.providerConfigs->find(service) : nullptr;
        return stored ? stored->apiKey : std::nullopt;
    });
    keepStoredPassword(partial, current.teamStore ? current.teamStore->password : std::nullopt);
}

void keepStoredPassword(AppSettings& partial, const std::optional<std::string>& stored) {
    if (partial.teamStore && !partial.teamStore->password) partial.teamStore->password = stored;
}

std::vector<SettingsChange> settingsChangesFromJson(const Json& list) {
    if (!list.is_array()) throw Error(mustBeMessage("changes", kKindArray));
    std::vector<SettingsChange> changes;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Json& change = list[i];
        if (!change.is_object()) throw Error(changeNotObjectMessage(i));
        for (auto it = change.begin(); it != change.end(); ++it)
            if (it.key() != "path" && it.key() != "value") throw Error(notPartOfChangeMessage(i, it.key()));
        if (!change.contains("path") || !change["path"].is_array() || change["path"].empty())
            throw Error(changePathMessage(i));
        SettingsChange parsed;
        for (const auto& name : change["path"]) {
            if (!name.is_string() || name.get<std::string>().empty())
                throw Error(changePathMessage(i));
            parsed.path.push_back(name.get<std::string>());
        }
        if (!change.contains("value")) throw Error(changeValueMissingMessage(i));
        parsed.value = change["value"];
        changes.push_back(std::move(parsed));
    }
    return changes;
}

AppSettings applyChanges(const AppSettings& record, const std::vector<SettingsChange>& changes) {
    Json json = toJson(record, ApiKeys::Include);
    for (const auto& change : changes) {
        if (change.path.empty()) throw Error(std::string(kChangeWithoutPath));
        // Read as a partial record holding only this member: the strict reader names the member by
        // its whole path and gives the value as the record keeps it (an integer as an integer, an
        // emptied Ollama host as none).
        AppSettings partial = appSettingsFromJson(wrapped(change.path, change.value), ReadMode::Strict);
        // An entry sent whole keeps the key of the record as changed so far.
        if (change.path.size() <= 2)
            keepStoredKeys(partial, [&](const std::string& service) -> std::optional<std::string> {
                const Json* key = memberAt(json, {"providerConfigs", service, "apiKey"});
                return key && key->is_string() ? std::optional<std::string>(key->get<std::string>()) : std::nullopt;
            });
        if (change.path.size() == 1) {
            const Json* password = memberAt(json, {"teamStore", "password"});
            keepStoredPassword(partial, password && password->is_string()
                                            ? std::optional<std::string>(password->get<std::string>())
                                            : std::nullopt);
        }
        const Json kept = toJson(partial, ApiKeys::Include);
        const Json* value = memberAt(kept, change.path);
        if (value && !value->is_null()) setMember(json, change.path, *value);
        else removeMember(json, change.path);
    }
    return appSettingsFromJson(json, ReadMode::Lenient);
}

} // namespace korrin::settings
