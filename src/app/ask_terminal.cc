#include "app/ask_terminal.h"

#include "core/json.h"
#include "core/text.h"
#include "engine/agent_profile.h"
#include "host/session_patches.h"
#include "session/session_labels.h"

#include <cstdio>
#include <iostream>
#include <thread>

namespace korrin::app {
namespace {

constexpr std::string_view kExtensionTitle = "Diskussion läuft noch";
constexpr std::string_view kExtensionPosition = "Zyklus {cycle} · Runde {round}";
constexpr std::string_view kExtensionText = "Die konfigurierten Runden sind aufgebraucht, aber die Agenten haben noch keine Einigung signalisiert. Wie soll weitergemacht werden?";
constexpr std::string_view kExtensionCaption = "Weitere Runden hinzufügen";
constexpr std::string_view kEndAndEvaluate = "Beenden & auswerten";

// "Zyklus 1 · Runde 2" for indexes counted from 0.
std::string position(int cycle, int round) {
    return fillTemplate(kExtensionPosition,
                        {{"{cycle}", std::to_string(cycle + 1)}, {"{round}", std::to_string(round + 1)}});
}

} // namespace

TerminalView::TerminalView(const AskRequest& request, std::shared_ptr<const engine::ProfileStore> profiles,
                           std::ostream& out, std::ostream& err)
    : m_quiet(request.json || request.events), m_profiles(std::move(profiles)), m_out(out), m_err(err) {}

void TerminalView::onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
    if (m_quiet || !next.session) return;
    const auto& session = *next.session;
    if (previous.session && previous.session->id == session.id) {
        if (auto append = host::findAppendPatch(*previous.session, session)) {
            m_out << append->text << std::flush;
            return;
        }
    }
    const auto& messages = *session.messages;
    const std::size_t before = previous.session && previous.session->id == session.id ? previous.session->messages->size() : 0;
    for (std::size_t i = before; i < messages.size(); ++i) heading(*messages[i]);
    const std::size_t feedbacksBefore =
        previous.session && previous.session->id == session.id ? previous.session->teacherFeedbacks->size() : 0;
    for (std::size_t i = feedbacksBefore; i < session.teacherFeedbacks->size(); ++i) teacherTable(*(*session.teacherFeedbacks)[i]);
}

void TerminalView::onRound(const engine::RoundReport& report) {
    if (m_quiet) return;
    char entropy[32];
    std::snprintf(entropy, sizeof entropy, "%.3f", report.entropy);
    m_out << "\n\n· Runde " << report.round + 1 << ": " << report.claimCount << " Claims, Konvergenz " << entropy
          << (report.converged ? " (konvergiert)" : "") << '\n'
          << std::flush;
}

void TerminalView::result(const session::Session& session) {
    if (m_quiet) return;
    if (session.status == session::SessionStatus::error) {
        m_err << "\n✗ " << session.errorMessage.value_or("") << '\n';
        return;
    }
    m_out << "\n\n═══ " << numberToString(session.finalScore) << "/100 · "
          << session::terminationLabel(session.terminationReason) << " ═══\n";
    if (!session.currentSolution.empty()) m_out << session.currentSolution << '\n';
    if (!session.sessionPath.empty()) m_out << "Journal: " << session.sessionPath << '\n';
    m_out << std::flush;
}

void TerminalView::heading(const session::AgentMessage& message) {
    const auto& state = m_profiles->getState();
    const bool constructor = message.agent == session::AgentKey::constructor;
    const auto* role = engine::agentRole(message.agent);
    m_out << "\n\n── " << (constructor ? state.agentAName : state.agentBName) << " · "
          << (role ? std::string(role->role) : message.agent) << " · " << position(message.cycle, message.round)
          << " ──\n"
          << std::flush;
}

void TerminalView::teacherTable(const session::TeacherFeedback& feedback) {
    m_out << "\n\n┌ Lehrer · Zyklus " << feedback.cycle + 1 << ": " << numberToString(feedback.score) << "/100"
          << (feedback.approved ? " ✓" : "") << '\n';
    for (const auto& [key, name] : session::kTeacherDimensions) {
        m_out << "│ " << name << std::string(name.size() < 22 ? 22 - utf16Length(name) : 1, ' ')
              << session::teacherDimensionCell(feedback, key) << "/20\n";
    }
    m_out << "└ " << session::teacherValueCell(feedback.feedbackText) << '\n' << std::flush;
}

ExtensionAnswerer::ExtensionAnswerer(const AskRequest& request, bool interactive,
                                     std::shared_ptr<engine::LiveSessionStore> live, std::shared_ptr<EngineHandle> engine,
                                     std::ostream& err)
    : m_request(request), m_interactive(interactive), m_live(std::move(live)), m_engine(std::move(engine)), m_err(err) {}

void ExtensionAnswerer::onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
    if (!next.extensionResolver || next.extensionResolver == previous.extensionResolver || !next.session) return;
    const int cycle = next.session->currentCycle;
    const int round = next.session->currentRound;
    if (m_request.noExtend || m_request.extend) {
        // --extend answers the first question of a cycle; later ones end the loop, so every
        // scripted run comes to an end.
        const int answer = m_request.extend && cycle != m_lastScriptedCycle ? *m_request.extend : 0;
        m_lastScriptedCycle = cycle;
        post(answer);
        return;
    }
    if (!m_interactive) {
        m_err << "\nask: no terminal to ask whether to add rounds; ending the inner loop and letting the teacher "
                 "evaluate (--extend N adds N rounds)\n"
              << std::flush;
        post(0);
        return;
    }
    m_err << "\n\n⚠ " << kExtensionTitle << " — " << position(cycle, round) << '\n' << kExtensionText << '\n';
    prompt();
    // The terminal is read on a thread of its own; the engine goes on meanwhile (Ctrl-C, too).
    std::thread([engine = m_engine, live = m_live, &err = m_err] {
        std::string line;
        for (;;) {
            if (!std::getline(std::cin, line)) return;
            int rounds = -1;
            try {
                std::size_t used = 0;
                rounds = std::stoi(trim(line), &used);
                if (used != trim(line).size()) rounds = -1;
            } catch (const std::exception&) {
                rounds = -1;
            }
            if (rounds >= 0 && rounds <= kMostExtraRounds) {
                std::lock_guard lock(engine->mutex);
                if (engine->loop) engine->loop->post([live, rounds] { live->grantExtension(rounds); });
                return;
            }
            err << "ask: please answer with a number from 0 to " << kMostExtraRounds << "\n";
            promptOn(err);
        }
    }).detach();
}

void ExtensionAnswerer::promptOn(std::ostream& err) {
    err << "0 = " << kEndAndEvaluate << ", 1–" << kMostExtraRounds << " = " << kExtensionCaption << ": " << std::flush;
}

void ExtensionAnswerer::post(int answer) {
    std::lock_guard lock(m_engine->mutex);
    auto live = m_live;
    if (m_engine->loop) m_engine->loop->post([live, answer] { live->grantExtension(answer); });
}

} // namespace korrin::app
