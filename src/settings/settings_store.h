#pragma once
// The persisted settings record under "korrin-settings". API keys live in the credential store,
// one entry per service, never in the stored text; in memory the record carries them like its
// other fields. A key found in the clear in an older stored record is used, and moves to the
// credential store with the next write. On machines without a keyring, a service's key may come
// from the environment variable its SDKs read; such a key is used but never stored. The team store's
// password goes the same way, under the name kTeamPasswordName, while the record has a teamStore.

#include "core/credential_store.h"
#include "settings/app_settings.h"
#include "settings/persisted_store.h"
#include "settings/settings_change.h"

#include <functional>
#include <map>
#include <string>

namespace korrin::settings {

struct SettingsState {
    AppSettings config;
    bool operator==(const SettingsState&) const = default;
};

class SettingsStore : public PersistedStore<SettingsState> {
public:
    static constexpr const char* kStorageKey = "korrin-settings";
    // Beside the record: a new random value whenever a write changed a key in the credential
    // store, so that the storage's version tells other processes to read the keys again.
    static constexpr const char* kKeysChangedKey = "korrin-settings-keys-changed";

    // Loads the stored record at once. `storage` may be null (no storage: memory only).
    SettingsStore(KeyValueStorage* storage, CredentialStore& credentials);

    const AppSettings& config() const { return getState().config; }

    // Lays the fields of the partial record over the current record (each replaces its field
    // whole: a partial providerConfigs replaces the whole map), then writes through. The current
    // record is the one stored at the moment of writing, so a change another process made in
    // between stays. A failing write raises; the new record is then already in memory.
    void updateConfig(const AppSettings& partial);
    // The same for a partial record given as JSON (bridge, command line), read strictly: an
    // unknown member or a member of the wrong type throws Error naming it, and nothing changes.
    void updateConfig(const Json& partial);
    // The same for a partial record built from the current one (one entry of providerConfigs, say):
    // `partialFor` receives the record as stored at the moment of writing. An Error it throws
    // changes nothing.
    void updateConfigFrom(const std::function<AppSettings(const AppSettings& current)>& partialFor);
    // Changes single members at any depth (see SettingsChange), applied to the record as stored at
    // the moment of writing: every member that no change names stays as stored, whichever process
    // stored it, so saving a few edited fields never undoes another process's change. A change
    // that does not fit throws Error naming its member, and nothing changes.
    void patchConfig(const std::vector<SettingsChange>& changes);

    // Whether keys outlive this process, and if not, why (a text for the user).
    bool keysPersist() const { return m_credentials.persistent(); }
    std::string credentialWarning() const { return credentialStoreWarning(m_credentials.status()); }
    // True when the service's key in memory came from its environment variable.
    bool keyFromEnvironment(const std::string& provider) const;

protected:
    Json persistedState(const SettingsState& state) override;
    SettingsState overlayStored(const SettingsState& current, const Json& stored) override;
    // Every record read from the storage takes its keys from the credential store afresh.
    SettingsState loaded(SettingsState state) override;
    // Keys go first: a record that loses a key in the clear must not be written before the key is
    // safe in the credential store.
    void beforeWrite(const SettingsState& state) override;

private:
    AppSettings withKeys(AppSettings record);
    void withTeamPassword(AppSettings& record);
    // Gives whether the credential store changed.
    bool storeKeys(const AppSettings& record);
    // One name's secret: kept, replaced, or removed when empty. Gives whether it changed.
    bool storeSecret(const std::string& name, const std::string& secret);

    KeyValueStorage* m_storage;
    CredentialStore& m_credentials;
    // What the credential store holds, as far as this store has read or written it.
    std::map<std::string, std::string> m_storedKeys;
    std::map<std::string, std::string> m_environmentKeys;
};

} // namespace korrin::settings
