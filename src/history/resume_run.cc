#include "history/resume_run.h"

#include "core/error.h"

namespace korrin::history {

settings::AppSettings resumeSettings(const Json& stored, const settings::AppSettings& current) {
    settings::AppSettings config = settings::appSettingsFromJson(stored, settings::ReadMode::Lenient);
    // The budget and the prices are today's: a session stopped at its budget goes on once the
    // user has raised it.
    config.sessionTokenBudget = current.sessionTokenBudget;
    config.modelPrices = current.modelPrices;
    if (!current.providerConfigs) return config;
    for (const auto& [service, entry] : current.providerConfigs->entries()) {
        if (!entry.apiKey) continue;
        if (!config.providerConfigs) config.providerConfigs = settings::ProviderConfigs{};
        settings::ProviderConfig* target = config.providerConfigs->find(service);
        if (!target) {
            settings::ProviderConfig added;
            added.apiKey = entry.apiKey;
            config.providerConfigs->set(service, std::move(added));
        } else {
            target->apiKey = entry.apiKey;
        }
    }
    return config;
}

ResumeRun prepareResume(SessionHistory& history, std::string_view id, const settings::AppSettings& current) {
    const auto entry = history.entry(id);
    if (!entry) throw Error("Keine gespeicherte Session mit der Id „" + std::string(id) + "“.");
    if (entry->running) throw Error(std::string(kAlreadyResuming));
    if (!entry->resumable) throw Error("Diese Session kann nicht fortgesetzt werden: sie ist abgeschlossen.");
    auto lease = history.acquire(id);
    if (!lease) throw Error(std::string(kAlreadyResuming));
    // Read under the lease: no other run can write the row any more.
    auto stored = history.load(id);
    if (!stored || !stored->checkpoint) throw Error("Diese Session kann nicht fortgesetzt werden: ihr Zwischenstand fehlt.");
    settings::AppSettings config = resumeSettings(stored->checkpoint->settings, current);
    return ResumeRun{engine::ResumePoint{std::move(stored->session), std::move(*stored->checkpoint)}, std::move(config),
                     std::move(*lease)};
}

} // namespace korrin::history
