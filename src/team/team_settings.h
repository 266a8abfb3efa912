#pragma once
// The team store's settings as the team layer needs them: the record's teamStore with its defaults
// filled in and the password looked up.

#include "core/credential_store.h"
#include "settings/app_settings.h"
#include "team/team_records.h"

namespace korrin::team {

// url, displayName (empty or absent: the login name), share and useTeamKnowledge from the record;
// the password from the credential store's "team" entry, else KORRIN_TEAM_PASSWORD, else none
// (libpq's own ways apply then). Without a url nothing is looked up. `credentials` may be null.
TeamSettings teamSettingsFrom(const settings::AppSettings& settings, CredentialStore* credentials);

// The login name of this process's user (the password database, else $USER; "" when neither).
std::string loginName();

} // namespace korrin::team
