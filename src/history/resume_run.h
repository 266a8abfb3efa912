#pragma once
// What a front end needs to continue a stored session: the session and its checkpoint, the
// settings it goes on with (the course of the debate as it started, the services, models, keys,
// budget and prices of now), and the session's lease, held until the continued run ends.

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

// Throws Error with a German message when there is no such session, it cannot be read (saying
// why), it has nothing left to continue, or another run holds it (kAlreadyResuming).
ResumeRun prepareResume(SessionHistory& history, std::string_view id, const settings::AppSettings& current);

// The settings a continued run works with: `current` (services, their addresses, models per role,
// keys, budget, prices), with the rounds, cycles, thresholds, mode, comparison and journal of the
// record the session started with.
settings::AppSettings resumeSettings(const Json& stored, const settings::AppSettings& current);

} // namespace korrin::history
