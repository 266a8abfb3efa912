// `korrin ask "problem"`: a whole session in the terminal, on the stored settings. Both agents'
// replies stream live under a heading per turn; each round ends with the claim count and the
// convergence value, each cycle with the teacher's score table, the session with its result. The
// round-extension question is asked on the terminal (or answered by --extend/--no-extend), Ctrl-C
// aborts the session as the window's abort does, and a second Ctrl-C leaves at once.
//
// Exit status: 0 for a session that ended "done", 2 for "error" (a bad argument included), 130
// after an abort, 1 when the session was done but its --summary could not be written.

#include "app/commands.h"

#include "core/credential_store.h"
#include "core/engine_loop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/agent_profile.h"
#include "engine/session_orchestrator.h"
#include "host/event_hub.h"
#include "host/session_patches.h"
#include "journal/final_summary.h"
#include "journal/journal_write_queue.h"
#include "settings/settings_store.h"

#include <CLI/CLI.hpp>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

// GCC 12 takes asio's coroutine frame allocator (aligned_alloc, freed by asio's own operator
// delete) for a mismatched pair; the pair is asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace korrin::app {
namespace {

using settings::AppSettings;

const std::pair<std::string_view, std::string_view> kTerminationLabels[] = {{"teacher_approved", "Teacher genehmigt"}, {"score_threshold", "Score erreicht"}, {"max_iterations", "Max. Zyklen"}, {"aborted", "Abgebrochen"}};
constexpr std::string_view kExtensionTitle = "Diskussion läuft noch";
constexpr std::string_view kExtensionPosition = "Zyklus {cycle} · Runde {round}";
constexpr std::string_view kExtensionText = "Die konfigurierten Runden sind aufgebraucht, aber die Agenten haben noch keine Einigung signalisiert. Wie soll weitergemacht werden?";
constexpr std::string_view kExtensionCaption = "Weitere Runden hinzufügen";
constexpr std::string_view kEndAndEvaluate = "Beenden & auswerten";
const std::pair<std::string_view, std::string_view> kDimensions[] = {{"vollstaendigkeit", "Vollständigkeit"}, {"umsetzbarkeit", "Umsetzbarkeit"}, {"robustheit", "Robustheit"}, {"tiefe", "Tiefe/Originalität"}, {"konsistenz", "Konsistenz"}};

constexpr int kExitDone = 0;
constexpr int kExitSummaryFailed = 1;
constexpr int kExitError = 2;
constexpr int kExitAborted = 130;
constexpr int kMostExtraRounds = 20;

struct AskRequest {
    std::string problem;
    std::optional<int> extend;
    bool noExtend = false;
    bool json = false;
    bool events = false;
    std::string provider;
    std::string model;
    std::optional<std::int64_t> rounds;
    std::optional<std::int64_t> cycles;
    std::optional<std::int64_t> threshold;
    std::string profileA;
    std::string profileB;
    std::string journal;
    std::string summary;
};

std::string fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
    std::string out(text);
    for (const auto& [name, value] : values) {
        auto at = out.find(name);
        if (at != std::string::npos) out.replace(at, name.size(), value);
    }
    return out;
}

std::string terminationLabel(const std::string& reason) {
    for (const auto& [value, label] : kTerminationLabels)
        if (value == reason) return std::string(label);
    return reason;
}

// A value of the teacher's answer in a table cell: "–" when it is missing.
std::string cell(const std::optional<Json>& value) {
    if (!value || value->is_null()) return "–";
    if (value->is_number()) return jsonNumberText(*value);
    if (value->is_string()) return value->get<std::string>();
    return toJsonLine(*value);
}

// Profiles as the stored ones are, with this run's choices laid over them in memory only.
class OneRunProfiles : public engine::ProfileStore {
public:
    explicit OneRunProfiles(engine::ProfileState state) : engine::ProfileStore(nullptr) { setState(std::move(state)); }
};

// The settings of this run: the stored ones with the command line's overrides. Throws Error naming
// the option that does not fit.
AppSettings runSettings(AppSettings config, const AskRequest& request) {
    if (!request.provider.empty()) {
        if (!settings::isProviderName(request.provider))
            throw Error("--provider: \"" + request.provider + "\" is not a provider (Claude, OpenAI, Gemini, OpenRouter or Ollama)");
        config.activeProvider = request.provider;
    }
    if (!request.model.empty()) {
        const std::string active = config.get(&AppSettings::activeProvider);
        if (!config.providerConfigs) config.providerConfigs = settings::ProviderConfigs{};
        settings::ProviderConfig entry;
        if (const auto* existing = config.providerConfigs->find(active)) entry = *existing;
        entry.model = request.model;
        config.providerConfigs->set(active, entry);
    }
    if (request.rounds) config.innerLoopMaxRounds = *request.rounds;
    if (request.cycles) config.outerLoopMaxCycles = *request.cycles;
    if (request.threshold) config.scoreThreshold = *request.threshold;
    if (!request.journal.empty()) {
        config.outputPath = request.journal;
        config.writeJournal = true;
    }
    return config;
}

std::string readProblem(const std::string& argument) {
    if (argument != "-") return argument;
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

// Everything the terminal shows, driven by the live store's changes on the engine thread.
class TerminalView {
public:
    TerminalView(const AskRequest& request, std::shared_ptr<const engine::ProfileStore> profiles, std::ostream& out,
                 std::ostream& err)
        : m_quiet(request.json || request.events), m_profiles(std::move(profiles)), m_out(out), m_err(err) {}

    void onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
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

    void onRound(const engine::RoundReport& report) {
        if (m_quiet) return;
        char entropy[32];
        std::snprintf(entropy, sizeof entropy, "%.3f", report.entropy);
        m_out << "\n\n· Runde " << report.round + 1 << ": " << report.claimCount << " Claims, Konvergenz " << entropy
              << (report.converged ? " (konvergiert)" : "") << '\n'
              << std::flush;
    }

    void result(const engine::Session& session) {
        if (m_quiet) return;
        if (session.status == engine::SessionStatus::error) {
            m_err << "\n✗ " << session.errorMessage.value_or("") << '\n';
            return;
        }
        m_out << "\n\n═══ " << numberToString(session.finalScore) << "/100 · " << terminationLabel(session.terminationReason)
              << " ═══\n";
        if (!session.currentSolution.empty()) m_out << session.currentSolution << '\n';
        if (!session.sessionPath.empty()) m_out << "Journal: " << session.sessionPath << '\n';
        m_out << std::flush;
    }

private:
    void heading(const engine::AgentMessage& message) {
        const auto& state = m_profiles->getState();
        const bool constructor = message.agent == engine::AgentKey::constructor;
        const auto* role = engine::agentRole(message.agent);
        const std::string position =
            fill(kExtensionPosition, {{"{cycle}", std::to_string(message.cycle + 1)}, {"{round}", std::to_string(message.round + 1)}});
        m_out << "\n\n── " << (constructor ? state.agentAName : state.agentBName) << " · "
              << (role ? std::string(role->role) : message.agent) << " · " << position << " ──\n"
              << std::flush;
    }

    void teacherTable(const engine::TeacherFeedback& feedback) {
        m_out << "\n\n┌ Lehrer · Zyklus " << feedback.cycle + 1 << ": " << numberToString(feedback.score) << "/100"
              << (feedback.approved ? " ✓" : "") << '\n';
        for (const auto& [key, name] : kDimensions) {
            std::optional<Json> value;
            if (feedback.breakdown && feedback.breakdown->is_object() && feedback.breakdown->contains(key))
                value = (*feedback.breakdown)[std::string(key)];
            m_out << "│ " << name << std::string(name.size() < 22 ? 22 - utf16Length(name) : 1, ' ') << cell(value) << "/20\n";
        }
        m_out << "└ " << cell(feedback.feedbackText) << '\n' << std::flush;
    }

    bool m_quiet;
    std::shared_ptr<const engine::ProfileStore> m_profiles;
    std::ostream& m_out;
    std::ostream& m_err;
};

// Answers the round-extension question: from the command line for scripts, on the terminal for
// people, or with 0 and a note when there is neither.
class ExtensionAnswerer {
public:
    // Reaches the engine from the terminal reader thread for as long as the run's loop exists.
    struct EngineHandle {
        std::mutex mutex;
        EngineLoop* loop = nullptr;
    };

    ExtensionAnswerer(const AskRequest& request, bool interactive, std::shared_ptr<engine::LiveSessionStore> live,
                      std::shared_ptr<EngineHandle> engine, std::ostream& err)
        : m_request(request), m_interactive(interactive), m_live(std::move(live)), m_engine(std::move(engine)), m_err(err) {}

    void onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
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
        m_err << "\n\n⚠ " << kExtensionTitle << " — "
              << fill(kExtensionPosition, {{"{cycle}", std::to_string(cycle + 1)}, {"{round}", std::to_string(round + 1)}})
              << '\n'
              << kExtensionText << '\n';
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

private:
    static void promptOn(std::ostream& err) {
        err << "0 = " << kEndAndEvaluate << ", 1–" << kMostExtraRounds << " = " << kExtensionCaption << ": " << std::flush;
    }
    void prompt() { promptOn(m_err); }
    void post(int answer) {
        std::lock_guard lock(m_engine->mutex);
        auto live = m_live;
        if (m_engine->loop) m_engine->loop->post([live, answer] { live->grantExtension(answer); });
    }

    const AskRequest& m_request;
    bool m_interactive;
    std::shared_ptr<engine::LiveSessionStore> m_live;
    std::shared_ptr<EngineHandle> m_engine;
    std::ostream& m_err;
    int m_lastScriptedCycle = -1;
};

asio::awaitable<void> runSession(std::shared_ptr<engine::SessionOrchestrator> orchestrator, std::string problem) {
    co_await orchestrator->run(std::move(problem));
}

asio::awaitable<journal::SummaryResult> runSummary(engine::Session session, AppSettings config, CancelSignal signal,
                                                   std::function<void(std::string_view)> onChunk) {
    journal::ProviderFactory factory = providers::createProvider;
    co_return co_await journal::generateSummary(std::move(session), std::move(config), std::move(signal),
                                                std::move(factory), std::move(onChunk));
}

int runAsk(const AskRequest& request, std::ostream& out, std::ostream& err) {
    std::string problem = trim(readProblem(request.problem));
    if (problem.empty()) {
        err << "ask: the problem is empty\n";
        return kExitError;
    }
    auto storage = openAppStorage();
    auto credentials = openCredentialStore();
    AppSettings config;
    std::shared_ptr<OneRunProfiles> profiles;
    try {
        settings::SettingsStore settingsStore(storage.get(), *credentials);
        config = runSettings(settingsStore.config(), request);
        engine::ProfileStore stored(storage.get());
        engine::ProfileState state = stored.getState();
        for (auto [option, id, target] : {std::tuple{"--profile-a", request.profileA, &state.agentAProfileId},
                                          std::tuple{"--profile-b", request.profileB, &state.agentBProfileId}}) {
            if (id.empty()) continue;
            if (!stored.getProfile(id)) throw Error(std::string(option) + ": \"" + id + "\" is not a profile; see `korrin config profiles`");
            *target = id;
        }
        profiles = std::make_shared<OneRunProfiles>(std::move(state));
    } catch (const Error& e) {
        err << "ask: " << e.message() << '\n';
        return kExitError;
    }
    const bool interactive = request.problem != "-" && ::isatty(STDIN_FILENO);

    auto engineHandle = std::make_shared<ExtensionAnswerer::EngineHandle>();
    EngineLoop loop;
    {
        std::lock_guard lock(engineHandle->mutex);
        engineHandle->loop = &loop;
    }
    std::shared_ptr<engine::LiveSessionStore> live;
    std::shared_ptr<knowledge::KnowledgeBase> knowledgeBase;
    std::shared_ptr<engine::SessionOrchestrator> orchestrator;
    std::unique_ptr<host::EventHub> events;
    std::unique_ptr<host::SessionPatcher> patcher;
    std::shared_ptr<asio::signal_set> signals;
    std::optional<CancelSource> summaryCancel;
    std::atomic<bool> interrupted{false};
    TerminalView view(request, profiles, out, err);
    std::unique_ptr<ExtensionAnswerer> answerer;
    engine::LiveSessionStore::Unsubscribe unsubscribe;
    std::promise<void> finished;

    loop.call([&] {
        live = std::make_shared<engine::LiveSessionStore>();
        knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(paths::appDataDir());
        engine::SessionOrchestrator::Options options;
        options.onRound = [&view](const engine::RoundReport& report) { view.onRound(report); };
        orchestrator = std::make_shared<engine::SessionOrchestrator>(
            config, engine::SessionEnvironment{live, profiles, knowledgeBase}, std::move(options));
        answerer = std::make_unique<ExtensionAnswerer>(request, interactive, live, engineHandle, err);
        unsubscribe = live->subscribe([&](const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
            view.onChange(next, previous);
            answerer->onChange(next, previous);
        });
        if (request.events) {
            events = std::make_unique<host::EventHub>();
            events->subscribe([&out](const std::string&, const std::string& message) {
                out << toJsonLine(Json::parse(message)["payload"]) << '\n' << std::flush;
            });
            patcher = std::make_unique<host::SessionPatcher>(*live, *events);
        }
        // Ctrl-C: the first aborts as the window's abort does, the second leaves at once.
        signals = std::make_shared<asio::signal_set>(loop.context(), SIGINT, SIGTERM);
        auto onSignal = std::make_shared<std::function<void(std::error_code, int)>>();
        *onSignal = [&, onSignal](std::error_code error, int) {
            if (error) return;
            if (interrupted.exchange(true)) {
                err << "\n" << std::flush;
                std::_Exit(kExitAborted);
            }
            err << "\nask: aborting the session (Ctrl-C again to leave at once)\n" << std::flush;
            orchestrator->abort();
            if (summaryCancel) summaryCancel->abort();
            signals->async_wait(*onSignal);
        };
        signals->async_wait(*onSignal);
        asio::co_spawn(loop.executor(), runSession(orchestrator, problem), [&](std::exception_ptr failure) {
            if (failure) err << "ask: " << errorMessage(failure) << '\n';
            finished.set_value();
        });
    });
    finished.get_future().wait();
    const auto session = loop.call([&] { return live->getState().session; });
    view.result(*session);

    int status = session->status == engine::SessionStatus::error ? kExitError
                 : session->terminationReason == engine::TerminationReason::aborted ? kExitAborted
                                                                                    : kExitDone;
    if (request.json) out << toJsonText(session->toJson()) << '\n' << std::flush;

    if (status == kExitDone && !request.summary.empty()) {
        const bool quiet = request.json || request.events;
        if (!quiet) out << "\n── Zusammenfassung ──\n" << std::flush;
        std::promise<journal::SummaryResult> summary;
        loop.call([&] {
            summaryCancel.emplace();
            std::function<void(std::string_view)> onChunk = [&out, quiet](std::string_view chunk) {
                if (!quiet) out << chunk << std::flush;
            };
            asio::co_spawn(loop.executor(), runSummary(*session, config, summaryCancel->signal(), std::move(onChunk)),
                           [&](std::exception_ptr failure, journal::SummaryResult result) {
                               if (failure) result.error = errorMessage(failure);
                               summary.set_value(std::move(result));
                           });
        });
        const journal::SummaryResult result = summary.get_future().get();
        if (!quiet) out << '\n' << std::flush;
        if (interrupted) {
            status = kExitAborted;
        } else if (result.error) {
            err << "ask: the summary failed: " << *result.error << '\n';
            status = kExitSummaryFailed;
        } else {
            try {
                if (journal::saveSummaryDocument(request.summary, *session, result.text, nowMs())) {
                    if (!quiet) out << "Zusammenfassung: " << request.summary << '\n';
                } else {
                    err << "ask: the model wrote no summary; nothing was saved\n";
                    status = kExitSummaryFailed;
                }
            } catch (const Error& e) {
                err << "ask: " << request.summary << ": " << e.message() << '\n';
                status = kExitSummaryFailed;
            }
        }
    }

    journal::JournalWriteQueue::shared()->waitUntilWritten();
    loop.call([&] {
        signals->cancel();
        signals.reset();
        if (unsubscribe) unsubscribe();
        patcher.reset();
        orchestrator.reset();
        knowledgeBase.reset();
    });
    {
        std::lock_guard lock(engineHandle->mutex);
        engineHandle->loop = nullptr;
    }
    return status;
}

} // namespace

void addAskCommand(CLI::App& app, SelectedCommand& selected) {
    auto request = std::make_shared<AskRequest>();
    auto* ask = app.add_subcommand("ask", "Run a whole session in the terminal on the stored settings");
    ask->add_option("problem", request->problem, "The problem; - reads it from standard input")->required();
    auto* extend = ask->add_option("--extend", request->extend, "Answer the round-extension question with N more rounds")
                       ->check(CLI::Range(0, kMostExtraRounds));
    ask->add_flag("--no-extend", request->noExtend, "Answer the round-extension question with 0 (end and evaluate)")
        ->excludes(extend);
    ask->add_flag("--json", request->json, "Print the final session record as JSON instead of the live text");
    ask->add_flag("--events", request->events, "Print every change of the live session as one JSON line");
    ask->add_option("--provider", request->provider, "Use this model service for this run");
    ask->add_option("--model", request->model, "Use this model of the active service for this run");
    ask->add_option("--rounds", request->rounds, "Rounds per cycle (innerLoopMaxRounds) for this run");
    ask->add_option("--cycles", request->cycles, "Most cycles (outerLoopMaxCycles) for this run");
    ask->add_option("--threshold", request->threshold, "Score that ends the session (scoreThreshold) for this run");
    ask->add_option("--profile-a", request->profileA, "Profile of Agent A for this run");
    ask->add_option("--profile-b", request->profileB, "Profile of Agent B for this run");
    ask->add_option("--journal", request->journal, "Write the journal below this folder");
    ask->add_option("--summary", request->summary, "After a finished session, write its final summary to this file");
    ask->final_callback([request, &selected] {
        selected = [request] { return runAsk(*request, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
