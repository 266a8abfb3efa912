#pragma once
// A change of one member of the settings record, at any depth: the path names the member from the
// top (["providerConfigs", "OpenAI", "maxTokens"]), the value replaces it, and null removes it.
// Saving in the settings panel sends only the members the user changed, and they are applied to
// the record as stored at that moment, so a member changed by another process meanwhile (even
// beside the changed one, in the same service's entry) stays as that process stored it.

#include "core/json.h"
#include "settings/app_settings.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korrin::settings {

struct SettingsChange {
    std::vector<std::string> path;
    // Null removes the member; the default applies then.
    Json value;
};

// A list of changes given as JSON, `[{"path": ["scoreThreshold"], "value": 90}, …]`, read strictly:
// throws Error naming the item that does not fit (`"changes[1].path" must be …`).
std::vector<SettingsChange> settingsChangesFromJson(const Json& list);

// The record with the changes applied in their order. Each value is read as strictly as a partial
// record (`updateConfig(Json)`), as the member its path names: a wrong type, an unknown member or
// a value out of range throws Error naming it, and nothing changes. Members no change names are
// kept as the record holds them, unreadable and unknown ones included, so they never block a
// change elsewhere. A providerConfigs entry (or the whole map) given without `apiKey` keeps the key
// the record holds, and a teamStore given whole without `password` keeps the password. Removing the
// last role or price removes its added field too.
AppSettings applyChanges(const AppSettings& record, const std::vector<SettingsChange>& changes);

// The page never holds keys: each providerConfigs entry of `partial` given without `apiKey` keeps
// the key that `storedKey` gives for its service (none: it stays without one).
void keepStoredKeys(AppSettings& partial, const std::function<std::optional<std::string>(const std::string& service)>& storedKey);
// The same with the keys `current` holds, and its team store's password for a teamStore given
// without `password`.
void keepStoredKeys(AppSettings& partial, const AppSettings& current);
// A teamStore of `partial` given without `password` keeps `stored`.
void keepStoredPassword(AppSettings& partial, const std::optional<std::string>& stored);

} // namespace korrin::settings
