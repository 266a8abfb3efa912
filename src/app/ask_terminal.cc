#include "app/ask_terminal.h"

#include "app/app_texts.h"
#include "core/text.h"
#include "engine/agent_profile.h"
#include "engine/session_texts.h"
#include "journal/usage_table.h"
#include "session/session_labels.h"
#include "settings/app_settings.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <thread>
#include <variant>

namespace korrin::app {
namespace {

constexpr std::string_view kExtensionTitle = "Diskussion läuft noch";
constexpr std::string_view kExtensionPosition = "Zyklus {cycle} · Runde {round}";
constexpr std::string_view kExtensionText = "Die konfigurierten Runden sind aufgebraucht, aber die Agenten haben noch keine Einigung signalisiert. Wie soll weitergemacht werden?";
constexpr std::string_view kExtensionCaption = "Weitere Runden hinzufügen";
constexpr std::string_view kEndAndEvaluate = "Beenden & auswerten";
constexpr std::string_view kExtensionPrompt = "0 = {end}, 1–{most} = {caption}: ";
constexpr std::string_view kExtensionAgain = "Bitte eine Zahl von 0 bis {most} eingeben.";

constexpr std::string_view kOpening = "{service} · {model} · bis zu {cycles} × {rounds} · Schwelle {threshold}";
constexpr std::string_view kOneCycle = "1 Zyklus";
constexpr std::string_view kCycles = "{count} Zyklen";
constexpr std::string_view kOneRound = "1 Runde";
constexpr std::string_view kRounds = "{count} Runden";
constexpr std::string_view kHeading = "── {name} · {role} · {position} ──";
constexpr std::string_view kSignalLine = "→ {label}";
// The measure is an entropy: 1 while the claims spread, lower as they gather; below the threshold
// the cycle counts as converged.
constexpr std::string_view kRoundLine = "· Runde {round}: {claims} Claims, Entropie {entropy}{verdict}";
constexpr std::string_view kNotConverged = " (konvergiert unter {threshold})";
constexpr std::string_view kConverged = " – konvergiert (unter {threshold})";
constexpr std::string_view kExtractionFallback = "⚠ {reason}";
constexpr std::string_view kThinking = "{name} denkt nach…";
constexpr std::string_view kTeacherEvaluates = "Lehrer bewertet Zyklus {cycle}…";
constexpr std::string_view kExtractingClaims = "Claims werden extrahiert…";
constexpr std::string_view kMissingKeyHint =
    "Im Terminal: korrin config set-key {provider} – oder die Umgebungsvariable {variable} setzen.";

// The colours of the window's signal badges.
Colour signalColour(session::SignalColour colour) {
    switch (colour) {
    case session::SignalColour::green: return Colour::Green;
    case session::SignalColour::orange: return Colour::Orange;
    case session::SignalColour::red: return Colour::Red;
    case session::SignalColour::blue: return Colour::Blue;
    }
    return Colour::Dim;
}

// "Zyklus 1 · Runde 2" for indexes counted from 0.
std::string position(int cycle, int round) {
    return fillTemplate(kExtensionPosition,
                        {{"{cycle}", std::to_string(cycle + 1)}, {"{round}", std::to_string(round + 1)}});
}

std::string counted(std::int64_t count, std::string_view one, std::string_view many) {
    return count == 1 ? std::string(one) : fillTemplate(many, {{"{count}", std::to_string(count)}});
}

// The colour of a single session's score in the window (scoreColor).
Colour scoreColour(double score) {
    if (score >= 80) return Colour::Green;
    if (score >= 60) return Colour::Orange;
    return Colour::Red;
}

Colour agentColour(std::string_view agent) { return agent == session::AgentKey::constructor ? Colour::Blue : Colour::Red; }

// Whether the text after a "SIGNAL:" may still turn into a part that the body drops: white space
// only so far, or white space, "[" and no line break or "]" yet. A byte of a character beyond
// ASCII counts as white space, so the answer errs towards holding back.
bool mayBecomeSignalPart(std::string_view rest) {
    std::size_t i = 0;
    for (; i < rest.size() && rest[i] != '['; ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (!(c >= 0x80 || c == ' ' || (c >= '\t' && c <= '\r'))) return false;
    }
    for (++i; i < rest.size(); ++i)
        if (rest[i] == '\n' || rest[i] == '\r' || rest[i] == ']') return false;
    return true;
}

// How many bytes at the end of the text are a proper start of the word.
std::size_t unfinishedWord(std::string_view text, std::string_view word) {
    for (std::size_t length = std::min(text.size(), word.size() - 1); length > 0; --length)
        if (word.starts_with(text.substr(text.size() - length))) return length;
    return 0;
}

// The code point of the UTF-8 character text[start, end); none for anything else.
std::optional<std::uint32_t> codePointOf(std::string_view text, std::size_t start, std::size_t end) {
    const auto lead = static_cast<unsigned char>(text[start]);
    const std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || start + length != end) return std::nullopt;
    std::uint32_t value = length == 1 ? lead : lead & (0xFFu >> (length + 1));
    for (std::size_t i = start + 1; i < end; ++i) value = (value << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
    return value;
}

// Where the white space (of any kind a trim removes) that ends at `end` begins, not before `least`.
std::size_t whiteSpaceStart(std::string_view text, std::size_t end, std::size_t least) {
    while (end > least) {
        std::size_t start = end - 1;
        while (start > least && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto codePoint = codePointOf(text, start, end);
        if (!codePoint || !isJsWhiteSpace(*codePoint)) break;
        end = start;
    }
    return end;
}

// Where the part of the body that a later chunk may still change begins; `printed` bytes are out.
std::size_t undecidedFrom(std::string_view body, std::size_t printed) {
    std::size_t end = body.size();
    // A "SIGNAL:" part that may still close goes.
    for (auto at = body.find(session::kSignalPrefix, printed); at != std::string_view::npos;
         at = body.find(session::kSignalPrefix, at + 1)) {
        if (mayBecomeSignalPart(body.substr(at + session::kSignalPrefix.size()))) {
            end = at;
            break;
        }
    }
    if (const auto word = unfinishedWord(body, session::kSignalPrefix)) end = std::min(end, body.size() - word);
    // The first token the body still holds goes when it is complete.
    for (const auto& signal : session::kSignals)
        if (const auto token = unfinishedWord(body, signal.token)) end = std::min(end, body.size() - token);
    // Should the rest go, the white space before it would end the body, which is trimmed.
    if (end < body.size()) end = whiteSpaceStart(body, end, printed);
    return std::max(end, printed);
}

} // namespace

std::string ReplyText::append(std::string_view chunk) {
    m_reply.append(chunk);
    return next(undecidedFrom(m_reply.body(), std::min(m_printed, m_reply.body().size())));
}

std::string ReplyText::finish() { return next(m_reply.body().size()); }

std::string ReplyText::next(std::size_t end) {
    const std::string& body = m_reply.body();
    // What was printed stays a start of the body; should a body ever shrink below it, nothing of
    // it is printed twice.
    m_printed = std::min(m_printed, body.size());
    if (end <= m_printed) return {};
    std::string piece = body.substr(m_printed, end - m_printed);
    m_printed = end;
    return piece;
}

TerminalView::TerminalView(const AskRequest& request, std::shared_ptr<const engine::ProfileStore> profiles,
                           TerminalOutput& output)
    : m_quiet(request.json || request.events), m_profiles(std::move(profiles)), m_output(output) {}

void TerminalView::opening(const settings::AppSettings& config) {
    m_provider = config.get(&settings::AppSettings::activeProvider);
    m_entropyThreshold = config.get(&settings::AppSettings::entropyThreshold);
    if (m_quiet) return;
    const auto options = engine::agentTurnOptions(config, std::nullopt, session::AgentKey::constructor);
    const std::string line = fillTemplate(
        kOpening, {{"{service}", m_provider},
                   {"{model}", options.model.value_or("")},
                   {"{cycles}", counted(engine::effectiveCycleLimit(config), kOneCycle, kCycles)},
                   {"{rounds}", counted(config.get(&settings::AppSettings::innerLoopMaxRounds), kOneRound, kRounds)},
                   {"{threshold}", std::to_string(config.get(&settings::AppSettings::scoreThreshold))}});
    m_output.paragraph(m_output.paint(line, Colour::Bold));
}

void TerminalView::onChange(const engine::LiveSessionState& next, const engine::SessionChange& change) {
    if (m_quiet || !next.session) return;
    const auto& session = *next.session;
    if (const auto* append = std::get_if<engine::change::MessageAppended>(&change)) {
        growReply(append->messageId, append->chunk);
        return;
    }
    if (std::holds_alternative<engine::change::ExtractionFallbackAdded>(change) && !m_fallbackTold) {
        // Claims made of sentences change what the run measures; the user hears it once.
        m_fallbackTold = true;
        endReply();
        m_output.clearStatus();
        const std::string reason = session.extractionFallbackReason.value_or("");
        m_output.notice(m_output.paint(fillTemplate(kExtractionFallback, {{"{reason}", reason}}), Colour::Orange));
    }
    const auto tableOf = [&](const session::TeacherFeedback& feedback) {
        endReply();
        m_output.clearStatus();
        teacherTable(feedback);
    };
    if (std::holds_alternative<engine::change::Started>(change) ||
        std::holds_alternative<engine::change::Restored>(change)) {
        // A session that starts with turns already (a continued one) shows them all.
        for (const auto& message : *session.messages) startReply(*message);
        for (const auto& feedback : *session.teacherFeedbacks) tableOf(*feedback);
    } else if (const auto* added = std::get_if<engine::change::MessageAdded>(&change)) {
        startReply(*added->message);
    } else if (const auto* feedback = std::get_if<engine::change::FeedbackAdded>(&change)) {
        tableOf(*feedback->feedback);
    }
    if (session.status != session::SessionStatus::running) {
        endReply();
        m_output.clearStatus();
    }
}

void TerminalView::onWaiting(engine::RunWait wait, int cycle) {
    if (m_quiet || m_aborting) return;
    endReply();
    if (wait == engine::RunWait::teacherEvaluation) {
        const std::string waiting = fillTemplate(kTeacherEvaluates, {{"{cycle}", std::to_string(cycle + 1)}});
        if (m_output.traits().terminal) m_output.showStatus(waiting);
        else m_output.paragraph("· " + waiting);
    } else if (m_output.traits().terminal) {
        // Each turn is followed by one; a plain line for each would drown the dialogue.
        m_output.showStatus(std::string(kExtractingClaims));
    }
}

void TerminalView::onRound(const engine::RoundReport& report) {
    if (m_quiet) return;
    endReply();
    m_output.clearStatus();
    char entropy[32];
    std::snprintf(entropy, sizeof entropy, "%.3f", report.entropy);
    const std::string verdict = fillTemplate(report.converged ? kConverged : kNotConverged,
                                             {{"{threshold}", numberToString(m_entropyThreshold)}});
    const std::string line = fillTemplate(kRoundLine, {{"{round}", std::to_string(report.round + 1)},
                                                       {"{claims}", std::to_string(report.claimCount)},
                                                       {"{entropy}", entropy},
                                                       {"{verdict}", verdict}});
    m_output.paragraph(m_output.paint(line, Colour::Dim));
}

void TerminalView::aborting() {
    m_aborting = true;
    m_output.clearStatus();
}

void TerminalView::result(const session::Session& session) {
    if (m_quiet) return;
    endReply();
    m_output.clearStatus();
    if (session.status == session::SessionStatus::error) {
        const std::string message = session.errorMessage.value_or("");
        m_output.endLine();
        m_output.notice("\n" + m_output.paint("✗ " + message, Colour::Red));
        // The window's settings are not at hand in a terminal.
        // The service without a key may be a role's own rather than the active one.
        for (std::string_view provider : settings::kProviderNames) {
            const auto variable = settings::apiKeyEnvironmentVariable(provider);
            if (message == engine::missingApiKeyMessage(provider) && !variable.empty())
                m_output.notice(fillTemplate(kMissingKeyHint, {{"{provider}", provider}, {"{variable}", variable}}));
        }
        return;
    }
    const std::string line = "═══ " + numberToString(session.finalScore) + "/100 · " +
                             session::terminationLabel(session.terminationReason) + " ═══";
    m_output.paragraph(m_output.paint(line, scoreColour(session.finalScore)));
    if (session.budgetReached) m_output.line(std::string(session::kBudgetReached));
    if (const auto comparison = session::comparisonLine(session)) m_output.line(*comparison);
    if (!session.currentSolution.empty()) m_output.line(session.currentSolution);
    if (!session.sessionPath.empty()) m_output.line("Journal: " + session.sessionPath);
    if (!session.usage.empty()) {
        const auto& profiles = m_profiles->getState();
        const auto rows = journal::usageRows(session, {profiles.agentAName, profiles.agentBName});
        m_output.paragraph(m_output.paint("── Nutzung ──", Colour::Bold));
        std::string table = journal::usageTableText(rows);
        if (!table.empty() && table.back() == '\n') table.pop_back();
        m_output.line(table);
        m_output.line(std::string(journal::kUsageCostNote));
        m_output.line(std::string(journal::kUsageEstimateNote));
    }
}

std::string TerminalView::agentName(std::string_view agent) const {
    const auto& state = m_profiles->getState();
    return agent == session::AgentKey::constructor ? state.agentAName : state.agentBName;
}

void TerminalView::startReply(const session::AgentMessage& message) {
    endReply();
    const auto* role = engine::agentRole(message.agent);
    const std::string heading =
        fillTemplate(kHeading, {{"{name}", agentName(message.agent)},
                                {"{role}", role ? std::string(role->role) : message.agent},
                                {"{position}", position(message.cycle, message.round)}});
    m_output.paragraph(m_output.paint(heading, agentColour(message.agent)));
    m_reply.emplace(Reply{message.id, ReplyText()});
    m_output.beginStream();
    if (message.text.empty()) m_output.showStatus(fillTemplate(kThinking, {{"{name}", agentName(message.agent)}}));
    else m_output.stream(m_reply->text.append(message.text));
}

void TerminalView::growReply(const std::string& messageId, std::string_view chunk) {
    if (!m_reply || m_reply->messageId != messageId) return;
    m_output.stream(m_reply->text.append(chunk));
}

// A turn ends when the next thing happens: its held-back end goes out, then its signal's label.
void TerminalView::endReply() {
    if (!m_reply) return;
    // The label follows the text at once; notices that waited for the reply come after both.
    m_output.stream(m_reply->text.finish());
    const auto signal = m_reply->text.signal();
    if (const auto* info = signal ? session::signalInfo(*signal) : nullptr)
        m_output.line(m_output.paint(fillTemplate(kSignalLine, {{"{label}", info->label}}), signalColour(info->colour)));
    m_output.endStream();
    m_reply.reset();
}

void TerminalView::teacherTable(const session::TeacherFeedback& feedback) {
    const auto frame = [&](std::string_view text) { return m_output.paint(text, Colour::Magenta); };
    std::string table = frame("┌ Lehrer · Zyklus " + std::to_string(feedback.cycle + 1) + ": ") +
                        m_output.paint(numberToString(feedback.score) + "/100", scoreColour(feedback.score)) +
                        (feedback.approved ? m_output.paint(" ✓", Colour::Green) : "") + '\n';
    for (const auto& [key, name] : session::kTeacherDimensions) {
        table += frame("│ ") + std::string(name) + std::string(name.size() < 22 ? 22 - utf16Length(name) : 1, ' ') +
                 session::teacherDimensionCell(feedback, key) + "/20\n";
    }
    table += frame("└ ") + session::teacherValueCell(feedback.feedbackText);
    m_output.paragraph(table);
}

ExtensionAnswerer::ExtensionAnswerer(const AskRequest& request, bool interactive,
                                     std::shared_ptr<engine::LiveSessionStore> live, std::shared_ptr<EngineHandle> engine,
                                     std::shared_ptr<TerminalOutput> output)
    : m_request(request), m_interactive(interactive), m_live(std::move(live)), m_engine(std::move(engine)),
      m_output(std::move(output)) {}

void ExtensionAnswerer::onChange(const engine::LiveSessionState& next, const engine::SessionChange& change) {
    if (!std::holds_alternative<engine::change::ExtensionRequested>(change) || !next.session) return;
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
        m_output->notice(std::string(kNoTerminalForExtension));
        post(0);
        return;
    }
    const std::string most = std::to_string(kMostExtraRounds);
    const std::string prompt = fillTemplate(
        kExtensionPrompt, {{"{end}", kEndAndEvaluate}, {"{most}", most}, {"{caption}", kExtensionCaption}});
    m_output->ask("\n⚠ " + std::string(kExtensionTitle) + " — " + position(cycle, round) + '\n' +
                  std::string(kExtensionText) + '\n' + prompt);
    // The terminal is read on a thread of its own; the engine goes on meanwhile (Ctrl-C, too).
    std::thread([engine = m_engine, live = m_live, output = m_output, prompt,
                 again = fillTemplate(kExtensionAgain, {{"{most}", most}})] {
        std::string line;
        for (;;) {
            if (!std::getline(std::cin, line)) {
                output->answered();
                return;
            }
            int rounds = -1;
            try {
                std::size_t used = 0;
                rounds = std::stoi(trim(line), &used);
                if (used != trim(line).size()) rounds = -1;
            } catch (const std::exception&) {
                rounds = -1;
            }
            if (rounds >= 0 && rounds <= kMostExtraRounds) {
                output->answered();
                std::lock_guard lock(engine->mutex);
                if (engine->loop) engine->loop->post([live, rounds] { live->grantExtension(rounds); });
                return;
            }
            output->ask(again + '\n' + prompt);
        }
    }).detach();
}

void ExtensionAnswerer::post(int answer) {
    std::lock_guard lock(m_engine->mutex);
    auto live = m_live;
    if (m_engine->loop) m_engine->loop->post([live, answer] { live->grantExtension(answer); });
}

} // namespace korrin::app
