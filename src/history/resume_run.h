#pragma once
// What a front end needs to continue a stored session: the session and its checkpoint, the
// settings the run started with (its keys taken from the settings of now, since the history
// never holds keys), and the session's lease, held until the continued run ends.

#include "engine/session_orchestrator.h"
#include "history/session_history.h"
#include "settings/app_settings.h"

#include <string_view>

namespace korrin::history {

struct ResumeRun {
    engine::ResumePoint point;
    settings::AppSettings config;
    HistoryLease lease;
};

// Throws Error with a German message when there is no such session, it cannot be read, it has
// nothing left to continue, or another run holds it (kAlreadyResuming).
ResumeRun prepareResume(SessionHistory& history, std::string_view id, const settings::AppSettings& current);

// The settings a continued run works with: the stored record with the keys, the token budget and
// the prices of `current`.
settings::AppSettings resumeSettings(const Json& stored, const settings::AppSettings& current);

} // namespace korrin::history
