/*
 * Holds the in-memory fallback, a plain map from name to secret, and the sentences that tell the
 * user why keys will not outlast the process. openCredentialStore() picks both by the same status.
 */
#include "core/credential_store.h"

namespace korrin {

std::optional<std::string> MemoryCredentialStore::get(const std::string& name) {
    // Looked up with find, because operator[] would insert an empty secret for an unknown name.
    auto it = m_secrets.find(name);
    if (it == m_secrets.end()) return std::nullopt;
    return it->second;
}

void MemoryCredentialStore::set(const std::string& name, const std::string& secret) { m_secrets[name] = secret; }

// Erasing an unknown name does nothing, as the interface requires.
void MemoryCredentialStore::remove(const std::string& name) { m_secrets.erase(name); }

std::string credentialStoreWarning(CredentialStoreStatus status) {
    switch (status) {
    case CredentialStoreStatus::Available: return {};
    case CredentialStoreStatus::NoSessionBus:
        return "Kein Schlüsselbund erreichbar (keine D-Bus-Sitzung): API-Keys werden nur bis zum Beenden von Korrin im "
               "Speicher gehalten.";
    case CredentialStoreStatus::KeyringLocked:
        return "Der Schlüsselbund ist gesperrt oder nicht eingerichtet: API-Keys werden nur bis zum Beenden von Korrin "
               "im Speicher gehalten.";
    case CredentialStoreStatus::NoSecretService:
        return "Kein Schlüsselbund-Dienst (Secret Service) gefunden: API-Keys werden nur bis zum Beenden von Korrin im "
               "Speicher gehalten.";
    }
    // Reached only by a value outside the enumeration.
    return {};
}

} // namespace korrin
