#pragma once
// The reasoning journal of one session: a folder of linked Markdown notes below the output folder
// of the settings. The session run calls the write operations as it proceeds and never waits for
// them; each builds its note at once (so the note carries the time of the call) and queues it for
// the disk. A failed note is logged as an error and the later notes are still attempted.

#include "journal/journal_notes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::journal {

class JournalWriteQueue;

class JournalWriter {
public:
    struct Options {
        // Milliseconds since 1970; the system clock when empty.
        std::function<std::int64_t()> clock;
        // Where the notes go to disk; the process-wide queue when empty.
        std::shared_ptr<JournalWriteQueue> queue;
    };

    // Claims the session's folder and writes the problem note. The folder is
    // "{outputPath}/sessions/{stamp}_{slug}" from the settings' outputPath, the current UTC time and
    // the problem, or that name with " (2)", " (3)", … when another session holds it
    // (claimSessionFolder: the one disk operation done here, a mkdir, since the run copies
    // sessionPath at once). The settings are read here only, so a later change of the output
    // folder does not move the rest of this session's journal.
    JournalWriter(std::string_view problem, const settings::AppSettings& config);
    JournalWriter(std::string_view problem, const settings::AppSettings& config, Options options);

    // A writer that goes on in the folder of an earlier run of the same session (a continued
    // session); it writes no note until it is asked to, but first sweeps the folder of the
    // temporary files that a killed run's note writes left.
    static JournalWriter continueIn(std::string sessionPath, Options options = {});

    // The folder actually used: "{outputPath}/sessions/{stamp}_{slug}", with " ({n})" when the
    // name was taken.
    const std::string& sessionPath() const { return m_sessionPath; }

    // Cycle and round are indexes counted from 0; agent is "constructor" or "devil"; the signal is
    // the turn's signal token as the orchestrator read it.
    void writeAgentTurn(int cycle, int round, std::string_view agent, std::string_view text, std::string_view signal);
    void writeDistilledSolution(int cycle, std::string_view solution);
    void writeTeacherFeedback(int cycle, const session::TeacherFeedback& feedback);
    void writeArgumentGraph(const ClaimsByCycle& claims, std::size_t count);
    void writeFinalSolution(const session::Session& session);
    // The added notes "nutzung.md", "konvergenz.md" and "einzelantwort.md", from the record as it
    // is at the session's end; each replaces its earlier version (a continued session).
    void writeUsage(const session::Session& session, const UsageRoleNames& names = {});
    void writeConvergence(const session::Session& session);
    void writeSingleAnswer(const session::Session& session);

    // The queue this writer's notes go through; await its whenWritten() to know they are on disk.
    JournalWriteQueue& queue() const { return *m_queue; }

private:
    JournalWriter() = default;
    void write(const std::string& relativePath, std::string content);
    std::int64_t now() const;

    std::function<std::int64_t()> m_clock;
    std::shared_ptr<JournalWriteQueue> m_queue;
    std::string m_sessionPath;
};

} // namespace korrin::journal
