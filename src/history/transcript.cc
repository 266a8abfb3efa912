/*
 * Renders a session as German Markdown and suggests a file name for it. transcriptMarkdown()
 * appends to one string from top to bottom: title, problem, cycles, result, then the solution and
 * the single answer where there are any. For the cycles it calls turn() and evaluation(), which
 * append to the same string and end with a blank line, so the next heading stands apart. The map
 * of models is handed from turn to turn, so turns have to be rendered in order. Cycles and rounds
 * count from 0 in the session and from 1 in the text.
 */
#include "history/transcript.h"

#include "core/text.h"
#include "engine/agent_profile.h"
#include "history/session_history.h"
#include "journal/final_summary.h"
#include "journal/usage_table.h"
#include "session/session_labels.h"

#include <cmath>
#include <map>
#include <set>

namespace korrin::history {
namespace {

constexpr std::string_view kTitle = "# Korrin-Session vom {date}";
constexpr std::string_view kProblemHeading = "## Problem";
constexpr std::string_view kCycleHeading = "## Zyklus {c}";
constexpr std::string_view kTurnHeading = "### {agent} · {role} · Zyklus {c} · Runde {r}";
constexpr std::string_view kModelLine = "*{model}*";
constexpr std::string_view kTeacherHeading = "### Lehrer · Zyklus {c}";
constexpr std::string_view kScoreLine = "**Score:** {score}/100 · **Freigabe:** {approval}";
constexpr std::string_view kApproved = "✓ Ja";
constexpr std::string_view kNotApproved = "✗ Nein";
// Header and separator row; the rows from kDimensionRow have to follow directly, since a blank
// line ends a Markdown table.
constexpr std::string_view kDimensionTable = "| Dimension | Punkte |\n|---|---|";
constexpr std::string_view kDimensionRow = "| {label} | {value}/20 |";
constexpr std::string_view kFeedbackHeading = "**Feedback:**";
constexpr std::string_view kMissingHeading = "**Fehlende Aspekte:**";
constexpr std::string_view kResultHeading = "## Ergebnis";
constexpr std::string_view kResultLine = "**Score:** {score}/100 · **Beendet:** {label}";
constexpr std::string_view kRunningLine = "**Status:** Läuft (gespeichert bei Zyklus {c} · Runde {r})";
constexpr std::string_view kErrorLine = "**Fehler:** {message}";
constexpr std::string_view kSolutionHeading = "## Lösung";
// The comparison's single answer, after the debate's solution, so both can be read together.
constexpr std::string_view kSingleAnswerHeading = "## Einzelantwort";
constexpr std::string_view kSingleAnswerScore = "**Score:** {score}/100";
constexpr std::string_view kAgentA = "Agent A";
constexpr std::string_view kAgentB = "Agent B";
// Has to match the ending that suggestedSummaryFileName() gives, or transcriptFileName() cuts
// nothing off.
constexpr std::string_view kSummarySuffix = "-Zusammenfassung.md";
constexpr std::string_view kTranscriptSuffix = "-Verlauf.md";
constexpr std::string_view kTranscriptName = "Korrin-Verlauf.md";

std::string scoreText(double score) { return std::isnan(score) ? std::string(session::kMissingTeacherValue) : numberToString(score); }

// The service and model of each agent's latest turn: a turn names its own where it is the agent's
// first or differs (a continued session may have gone on with another), so the transcript shows
// where the model changed.
using TurnModels = std::map<std::string, std::string>;

// Any agent but the constructor is labelled Agent B, and one without a known role shows its key in
// the role's place.
void turn(std::string& out, const session::AgentMessage& message, TurnModels& models) {
    const auto* role = engine::agentRole(message.agent);
    const bool constructor = message.agent == session::AgentKey::constructor;
    out += fillTemplate(kTurnHeading, {{"{agent}", constructor ? kAgentA : kAgentB},
                                       {"{role}", role ? role->role : std::string_view(message.agent)},
                                       {"{c}", std::to_string(message.cycle + 1)},
                                       {"{r}", std::to_string(message.round + 1)}});
    out += "\n\n";
    // A turn that names no service prints no model line and leaves the map alone, so the next one
    // is compared with the last service named.
    if (message.service) {
        const session::RoleModel model{*message.service, message.model.value_or("")};
        std::string text = journal::serviceAndModelText(&model);
        // Example: an agent's turns with the texts X, X, Y, Y print the line at the first, where
        // the entry is added, and at the third, where the stored X differs from Y. As the newest
        // text is stored each time, a later return to X is shown again.
        auto [known, added] = models.try_emplace(message.agent, text);
        if (added || known->second != text) out += fillTemplate(kModelLine, {{"{model}", text}}) + "\n\n";
        known->second = std::move(text);
    }
    out += trim(message.text);
    out += "\n\n";
}

void evaluation(std::string& out, const session::TeacherFeedback& feedback) {
    out += fillTemplate(kTeacherHeading, {{"{c}", std::to_string(feedback.cycle + 1)}});
    out += "\n\n";
    out += fillTemplate(kScoreLine, {{"{score}", scoreText(feedback.score)},
                                     {"{approval}", feedback.approved ? kApproved : kNotApproved}});
    out += "\n\n";
    out += kDimensionTable;
    out += '\n';
    for (const auto& [key, label] : session::kTeacherDimensions) {
        const std::string value = session::teacherDimensionCell(feedback, key);
        out += fillTemplate(kDimensionRow, {{"{label}", label}, {"{value}", value}});
        out += '\n';
    }
    // This empty line closes the table; without it the feedback would be read as one more row.
    out += '\n';
    out += kFeedbackHeading;
    out += ' ';
    out += session::teacherValueCell(feedback.feedbackText);
    out += "\n\n";
    std::vector<std::string> missing;
    // The aspects are JSON, either a list or a single value, and both end up as bullet points.
    // Values without a text are skipped, and if none is left the heading is dropped too.
    if (feedback.missingAspects.is_array()) {
        for (const auto& aspect : feedback.missingAspects)
            if (auto text = session::teacherValueText(aspect)) missing.push_back(*text);
    } else if (auto text = session::teacherValueText(feedback.missingAspects)) {
        missing.push_back(*text);
    }
    if (!missing.empty()) {
        out += kMissingHeading;
        out += '\n';
        for (const auto& aspect : missing) out += "- " + aspect + '\n';
        out += '\n';
    }
}

} // namespace

std::string transcriptMarkdown(const session::Session& session) {
    std::string out;
    const std::int64_t startedAt = sessionStartedAt(session, 0);
    // A start time of 0 or less counts as unknown, and the title then carries the session's id.
    out += fillTemplate(kTitle, {{"{date}", startedAt > 0 ? formatDateTimeDe(startedAt) : session.id}});
    out += "\n\n";
    out += kProblemHeading;
    out += "\n\n";
    out += trim(session.problem);
    out += "\n\n";

    // The cycles in order, each with its turns and then its evaluation.
    TurnModels models;
    // Filled from both lists, so cycles come out ascending and once each, even those with only
    // turns or only an evaluation. Example: turns in cycles 0 and 1 and an evaluation of 0 give
    // Zyklus 1 with both and Zyklus 2 with turns alone.
    std::set<int> cycles;
    for (const auto& message : *session.messages) cycles.insert(message->cycle);
    for (const auto& feedback : *session.teacherFeedbacks) cycles.insert(feedback->cycle);
    for (int cycle : cycles) {
        out += fillTemplate(kCycleHeading, {{"{c}", std::to_string(cycle + 1)}});
        out += "\n\n";
        for (const auto& message : *session.messages)
            if (message->cycle == cycle) turn(out, *message, models);
        for (const auto& feedback : *session.teacherFeedbacks)
            if (feedback->cycle == cycle) evaluation(out, *feedback);
    }

    out += kResultHeading;
    out += "\n\n";
    if (session.status == session::SessionStatus::error) {
        out += fillTemplate(kErrorLine, {{"{message}", session.errorMessage.value_or("")}});
    } else if (session.status == session::SessionStatus::running) {
        out += fillTemplate(kRunningLine, {{"{c}", std::to_string(session.currentCycle + 1)},
                                           {"{r}", std::to_string(session.currentRound + 1)}});
    } else {
        out += fillTemplate(kResultLine, {{"{score}", scoreText(session.finalScore)},
                                          {"{label}", session::terminationLabel(session.terminationReason)}});
    }
    out += "\n";
    // Not tied to the status: a session that is still running or ended with an error also shows
    // the solution it has.
    if (!trim(session.currentSolution).empty()) {
        out += "\n";
        out += kSolutionHeading;
        out += "\n\n";
        out += trim(session.currentSolution);
        out += "\n";
    }
    // An answer with neither an error nor text is left out, even if it has a score.
    if (const auto& answer = session.singleAnswer; answer && (answer->errorMessage || !trim(answer->text).empty())) {
        out += "\n";
        out += kSingleAnswerHeading;
        out += "\n\n";
        if (answer->errorMessage) out += fillTemplate(kErrorLine, {{"{message}", *answer->errorMessage}}) + "\n";
        if (answer->score) out += fillTemplate(kSingleAnswerScore, {{"{score}", scoreText(*answer->score)}}) + "\n";
        if (!trim(answer->text).empty()) {
            // Without this blank line Markdown would join the text to the error or score line
            // above it.
            if (answer->errorMessage || answer->score) out += "\n";
            out += trim(answer->text);
            out += "\n";
        }
    }
    return out;
}

std::string transcriptFileName(std::string_view problem) {
    // The summary's name for the same problem, with the transcript's ending.
    std::string name = journal::suggestedSummaryFileName(problem);
    // Example: Foo-Zusammenfassung.md has 22 characters and the suffix 19, so Foo remains and
    // becomes Foo-Verlauf.md. A name made of the suffix alone leaves nothing and gets
    // kTranscriptName.
    if (name.ends_with(kSummarySuffix)) name.resize(name.size() - kSummarySuffix.size());
    if (name.empty()) return std::string(kTranscriptName);
    return name + std::string(kTranscriptSuffix);
}

} // namespace korrin::history
