#include "history/resume_run.h"

#include "core/error.h"

namespace korrin::history {
namespace {

constexpr std::string_view kCannotResume = "Diese Session kann nicht fortgesetzt werden: ";
constexpr std::string_view kFinished = "sie ist abgeschlossen.";
constexpr std::string_view kNoCheckpoint = "ihr Zwischenstand fehlt.";
constexpr std::string_view kUnreadableRow = "sie ist nicht lesbar.";

} // namespace

settings::AppSettings resumeSettings(const Json& stored, const settings::AppSettings& current) {
    // Which services the roles use and how they are reached are today's: a session that stopped
    // because its service had no key, or whose server moved, goes on with what the user has set
    // up since. The course of the debate is the one the session started with.
    const settings::AppSettings started = settings::appSettingsFromJson(stored, settings::ReadMode::Lenient);
    settings::AppSettings config = current;
    config.innerLoopMaxRounds = started.innerLoopMaxRounds;
    config.devilMinRounds = started.devilMinRounds;
    config.outerLoopMaxCycles = started.outerLoopMaxCycles;
    config.scoreThreshold = started.scoreThreshold;
    config.similarityThreshold = started.similarityThreshold;
    config.entropyThreshold = started.entropyThreshold;
    config.sessionMode = started.sessionMode;
    config.compareWithSingleAnswer = started.compareWithSingleAnswer;
    // The journal goes on in the session's own folder, or stays off.
    config.writeJournal = started.writeJournal;
    config.outputPath = started.outputPath;
    return config;
}

ResumeRun prepareResume(SessionHistory& history, std::string_view id, const settings::AppSettings& current) {
    const auto entry = history.entry(id);
    if (!entry) throw Error("Keine gespeicherte Session mit der Id „" + std::string(id) + "“.");
    if (entry->running) throw Error(std::string(kAlreadyResuming));
    if (!entry->readable) {
        // The history's reason ("Diese Session ist nicht lesbar: …"): damaged, or written by a
        // newer version.
        history.load(id);
        throw Error(std::string(kCannotResume) + std::string(kUnreadableRow));
    }
    if (!entry->resumable) {
        if (entry->status == session::SessionStatus::running) throw Error(std::string(kCannotResume) + std::string(kNoCheckpoint));
        throw Error(std::string(kCannotResume) + std::string(kFinished));
    }
    auto lease = history.acquire(id);
    if (!lease) throw Error(std::string(kAlreadyResuming));
    // Read under the lease: no other run can write the row any more.
    auto stored = history.load(id);
    if (!stored || !stored->checkpoint) throw Error(std::string(kCannotResume) + std::string(kNoCheckpoint));
    settings::AppSettings config = resumeSettings(stored->checkpoint->settings, current);
    return ResumeRun{engine::ResumePoint{std::move(stored->session), std::move(*stored->checkpoint)}, std::move(config),
                     std::move(*lease)};
}

} // namespace korrin::history
