#pragma once
// The platform's credential store: secrets by name. On Linux the Secret Service through libsecret;
// when no Secret Service answers, a store that keeps secrets in memory for the running process
// only, so a key is never written anywhere in the clear.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace korrin {

enum class CredentialStoreStatus {
    Available,       // secrets persist in the user's keyring
    NoSessionBus,    // no D-Bus session to reach a keyring through
    KeyringLocked,   // a Secret Service answers, but its default keyring is locked or missing
    NoSecretService, // a session bus, but nothing provides the Secret Service
};

// Secrets by name; Korrin names them after the providers.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialStoreStatus status() const = 0;
    bool persistent() const { return status() == CredentialStoreStatus::Available; }
    // Each throws Error with the store's reason when the store fails: a keyring that was locked
    // after the store opened, or a Secret Service that went away or stopped answering. Removing a
    // name that holds nothing is not a failure.
    virtual std::optional<std::string> get(const std::string& name) = 0;
    virtual void set(const std::string& name, const std::string& secret) = 0;
    virtual void remove(const std::string& name) = 0;
};

// Keeps secrets for the life of the process; reports why no persistent store is used.
class MemoryCredentialStore final : public CredentialStore {
public:
    explicit MemoryCredentialStore(CredentialStoreStatus reason) : m_reason(reason) {}
    CredentialStoreStatus status() const override { return m_reason; }
    std::optional<std::string> get(const std::string& name) override;
    void set(const std::string& name, const std::string& secret) override;
    void remove(const std::string& name) override;

private:
    CredentialStoreStatus m_reason;
    std::unordered_map<std::string, std::string> m_secrets;
};

// The user-facing text for a store that does not persist (empty for Available). The settings
// panel, `korrin config` and the log show it.
std::string credentialStoreWarning(CredentialStoreStatus status);

// How long one exchange with the Secret Service (the probe, or one get, set or remove) may take.
// A healthy keyring answers within milliseconds; a hung one must not hold the caller for D-Bus's
// own 25 seconds, and the store never waits for someone to answer an unlock prompt.
inline constexpr std::chrono::milliseconds kCredentialStoreTimeout{3000};

// Probes the Secret Service once. When it is usable, a store on it; otherwise a memory store,
// with the warning logged once under "[Credentials]".
std::unique_ptr<CredentialStore> openCredentialStore(std::chrono::milliseconds timeout = kCredentialStoreTimeout);

} // namespace korrin
