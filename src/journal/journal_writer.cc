#include "journal/journal_writer.h"

#include "core/log.h"
#include "core/text.h"
#include "journal/journal_file.h"
#include "session/session.h"
#include "journal/journal_write_queue.h"
#include "settings/app_settings.h"

namespace korrin::journal {

namespace {
// The run never waits for its notes and must never fail because of one: a note that cannot even
// be built (no memory) is logged like a note that cannot be written.
template <typename Build>
void guarded(const char* what, Build build) {
    try {
        build();
    } catch (const std::exception& e) {
        log::error("Journal", std::string(what) + " failed: " + e.what());
    }
}
} // namespace

JournalWriter::JournalWriter(std::string_view problem, const settings::AppSettings& config)
    : JournalWriter(problem, config, Options{}) {}

JournalWriter::JournalWriter(std::string_view problem, const settings::AppSettings& config, Options options)
    : m_clock(std::move(options.clock)), m_queue(std::move(options.queue)) {
    if (!m_queue) m_queue = JournalWriteQueue::shared();
    auto started = now();
    m_sessionPath = claimSessionFolder(sessionFolder(config.get(&settings::AppSettings::outputPath), problem, started));
    guarded("Problem note", [&] { write(problemNotePath(), problemNote(problem, started)); });
}

JournalWriter JournalWriter::continueIn(std::string sessionPath, Options options) {
    JournalWriter writer;
    writer.m_clock = std::move(options.clock);
    writer.m_queue = options.queue ? std::move(options.queue) : JournalWriteQueue::shared();
    writer.m_sessionPath = std::move(sessionPath);
    // A run killed mid-note left its temporary file here; the lease of the session keeps any other
    // run out of this folder, and the sweep, queued before this writer's notes, runs between them.
    writer.m_queue->sweep(writer.m_sessionPath);
    return writer;
}

std::int64_t JournalWriter::now() const { return m_clock ? m_clock() : nowMs(); }

void JournalWriter::write(const std::string& relativePath, std::string content) {
    m_queue->write(m_sessionPath + "/" + relativePath, std::move(content));
}

void JournalWriter::writeAgentTurn(int cycle, int round, std::string_view agent, std::string_view text,
                                   std::string_view signal) {
    if (agent != session::AgentKey::constructor && agent != session::AgentKey::devil) {
        // A note under another agent's name would break the chain of links; the caller has a fault.
        log::error("Journal", "No turn note for unknown agent \"" + std::string(agent) + "\"");
        return;
    }
    guarded("Turn note",
            [&] { write(turnNotePath(cycle, round, agent), turnNote(cycle, round, agent, text, signal, now())); });
}

void JournalWriter::writeDistilledSolution(int cycle, std::string_view solution) {
    guarded("Distilled solution note",
            [&] { write(distilledSolutionNotePath(cycle), distilledSolutionNote(cycle, solution, now())); });
}

void JournalWriter::writeTeacherFeedback(int cycle, const session::TeacherFeedback& feedback) {
    guarded("Teacher feedback note",
            [&] { write(teacherFeedbackNotePath(cycle), teacherFeedbackNote(cycle, feedback)); });
}

void JournalWriter::writeArgumentGraph(const ClaimsByCycle& claims, std::size_t count) {
    guarded("Argument graph note", [&] { write(argumentGraphNotePath(), argumentGraphNote(claims, count)); });
}

void JournalWriter::writeFinalSolution(const session::Session& session) {
    guarded("Final note", [&] { write(finalSolutionNotePath(), finalSolutionNote(session)); });
}

void JournalWriter::writeUsage(const session::Session& session, const UsageRoleNames& names) {
    guarded("Usage note", [&] { write(usageNotePath(), usageNote(session, names)); });
}

void JournalWriter::writeConvergence(const session::Session& session) {
    guarded("Convergence note", [&] { write(convergenceNotePath(), convergenceNote(session)); });
}

void JournalWriter::writeSingleAnswer(const session::Session& session) {
    guarded("Single answer note", [&] { write(singleAnswerNotePath(), singleAnswerNote(session)); });
}

} // namespace korrin::journal
