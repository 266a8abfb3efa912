#pragma once
// The team store's German texts: its refusals, its connection failures and its warnings. The
// server's own message stays as the server wrote it.

#include <string>
#include <string_view>

namespace korrin::team {

inline constexpr std::string_view kNotConfigured =
    "Kein Team-Speicher eingestellt: korrin config set teamStore.url postgresql://…";
inline constexpr std::string_view kNotEncryptedWarning =
    "Die Verbindung zum Team-Server ist nicht verschlüsselt: Passwort und Sessions gehen im Klartext über das Netz.";
inline constexpr std::string_view kSchemaMissing =
    "Die Team-Datenbank ist noch nicht eingerichtet: korrin team init";

std::string notAPostgresAddressMessage(std::string_view url);
std::string passwordInAddressMessage();
std::string wrongPasswordMessage(std::string_view server);
std::string passwordMissingMessage(std::string_view server);
std::string unreachableMessage(std::string_view server, std::string_view reason);
std::string tlsRefusedMessage(std::string_view server);
std::string connectionFailedMessage(std::string_view server, std::string_view reason);
std::string connectionLostMessage(std::string_view reason);
std::string serverRefusedMessage(std::string_view reason);
std::string schemaNewerMessage(int found, int known);
std::string memberRoleMissingMessage(std::string_view role);
std::string notYourSessionMessage(std::string_view id);
std::string takenByAnotherMessage(std::string_view id);
std::string notStoredLocallyMessage(std::string_view id);

} // namespace korrin::team
