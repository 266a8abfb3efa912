/*
 * Builds the German messages that the team layer shows or throws. The functions only put text
 * together: they keep no state, and callers choose the message that fits. The views are turned
 * into strings first because joining a string and a view with + is not available in older C++
 * standards.
 */
#include "team/team_texts.h"

namespace korrin::team {

std::string notAPostgresAddressMessage(std::string_view url) {
    return "„" + std::string(url) + "“ ist keine PostgreSQL-Adresse (postgresql://benutzer@host:port/datenbank)";
}

std::string passwordInAddressMessage() {
    return "Die Adresse des Team-Servers darf kein Passwort enthalten: das Passwort gehört in den Schlüsselbund "
           "(korrin config set-key team) oder in KORRIN_TEAM_PASSWORD.";
}

std::string wrongPasswordMessage(std::string_view server) {
    return "Der Team-Server " + std::string(server) + " lehnt die Anmeldung ab: Benutzer oder Passwort falsch.";
}

// For a login that had no password to offer, so it names the places to put one; a rejected
// password has its own message above.
std::string passwordMissingMessage(std::string_view server) {
    return "Der Team-Server " + std::string(server) +
           " verlangt ein Passwort: korrin config set-key team, KORRIN_TEAM_PASSWORD oder ~/.pgpass.";
}

std::string unreachableMessage(std::string_view server, std::string_view reason) {
    return "Der Team-Server " + std::string(server) + " ist nicht erreichbar: " + std::string(reason);
}

// Names the setting that permits an unencrypted connection, so the user has to choose that
// knowingly.
std::string tlsRefusedMessage(std::string_view server) {
    return "Der Team-Server " + std::string(server) +
           " bietet keine verschlüsselte Verbindung (TLS) an; Korrin verbindet sich mit einem entfernten Server nur "
           "verschlüsselt. Wer es trotzdem will, schreibt sslmode=disable in die Adresse.";
}

std::string connectionFailedMessage(std::string_view server, std::string_view reason) {
    return "Verbindung zum Team-Server " + std::string(server) + " fehlgeschlagen: " + std::string(reason);
}

std::string connectionLostMessage(std::string_view reason) {
    return "Die Verbindung zum Team-Server ist abgebrochen: " + std::string(reason);
}

std::string serverRefusedMessage(std::string_view reason) { return "Der Team-Server meldet: " + std::string(reason); }

// With found 5 and known 3, the text says that the database has version 5 and this program knows
// only 3.
std::string schemaNewerMessage(int found, int known) {
    return "Die Team-Datenbank hat die Schema-Version " + std::to_string(found) + ", diese Korrin-Version kennt nur " +
           std::to_string(known) + ": bitte Korrin aktualisieren. Es wurde nichts geschrieben.";
}

// The role appears twice, the second time inside a statement for the administrator to copy;
// nothing is executed here.
std::string memberRoleMissingMessage(std::string_view role) {
    return "Die Rolle „" + std::string(role) + "“ fehlt auf dem Team-Server; ein Administrator legt sie an: CREATE ROLE " +
           std::string(role) + " NOLOGIN;";
}

// Covers both cases at once, because deleteSession returns the same false for a missing session
// and for another member's.
std::string notYourSessionMessage(std::string_view id) {
    return "Die Session „" + std::string(id) +
           "“ ist nicht (mehr) im Team oder wurde von jemand anderem geteilt: nur wer sie geteilt hat, kann sie löschen.";
}

std::string takenByAnotherMessage(std::string_view id) {
    return "Eine Session mit der Id „" + std::string(id) + "“ hat im Team schon jemand anderes geteilt.";
}

std::string notStoredLocallyMessage(std::string_view id) {
    return "Die Session „" + std::string(id) + "“ ist nicht (mehr) in der lokalen Wissensdatenbank.";
}

} // namespace korrin::team
