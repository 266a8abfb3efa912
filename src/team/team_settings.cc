/*
 * Turns the stored team store record into the settings the team layer works with, filling gaps
 * from defaults, the login name, the credential store and the environment.
 */
#include "team/team_settings.h"

#include "core/error.h"
#include "core/log.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace korrin::team {

std::string loginName() {
    // Asks for the effective user. The entry points to storage owned by the C library, so the name
    // is copied on return.
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_name && entry->pw_name[0] != '\0')
        return entry->pw_name;
    const char* user = std::getenv("USER");
    return user ? user : "";
}

TeamSettings teamSettingsFrom(const settings::AppSettings& settings, CredentialStore* credentials) {
    using settings::TeamStoreConfig;
    const TeamStoreConfig config = settings.teamStore.value_or(TeamStoreConfig::defaults());
    TeamSettings team;
    team.url = config.get(&TeamStoreConfig::url);
    team.displayName = config.get(&TeamStoreConfig::displayName);
    if (team.displayName.empty()) team.displayName = loginName();
    team.share = config.get(&TeamStoreConfig::share);
    team.useTeamKnowledge = config.get(&TeamStoreConfig::useTeamKnowledge);
    // Leaves before the credential store is touched, so without an address no password is looked
    // up.
    if (!team.configured()) return team;
    if (credentials) {
        try {
            // An empty stored password counts as none, so the environment variable below still
            // gets its chance.
            if (auto stored = credentials->get(std::string(settings::kTeamPasswordName)); stored && !stored->empty())
                team.password = std::move(*stored);
        } catch (const Error& e) {
            // The reason only; the password never reaches the log.
            log::warning("Team", "Cannot read the team store's password: " + e.message());
        }
    }
    if (!team.password)
        if (const char* fromEnvironment = std::getenv(std::string(settings::kTeamPasswordVariable).c_str());
            fromEnvironment && fromEnvironment[0] != '\0')
            team.password = fromEnvironment;
    return team;
}

} // namespace korrin::team
