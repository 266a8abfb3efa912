// `korrin ask "problem"`: a whole session in the terminal, on the stored settings. Both agents'
// replies stream live under a heading per turn; each round ends with the claim count and the
// convergence value, each cycle with the teacher's score table, the session with its result. The
// round-extension question is asked on the terminal (or answered by --extend/--no-extend), Ctrl-C
// aborts the session as the window's abort does, and a second Ctrl-C leaves at once.
//
// Exit status: 0 for a session that ended "done", 2 for "error" (a bad argument included), 130
// after an abort, 1 when the session was done but its --summary or its record in the history could
// not be written.

#include "app/commands.h"

#include "app/app_texts.h"
#include "app/ask_terminal.h"
#include "app/config_command.h"
#include "app/terminal_output.h"
#include "core/credential_store.h"
#include "core/engine_loop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "engine/session_orchestrator.h"
#include "history/resume_run.h"
#include "history/session_runner.h"
#include "host/event_hub.h"
#include "host/session_patches.h"
#include "journal/final_summary.h"
#include "journal/journal_write_queue.h"
#include "journal/usage_table.h"
#include "settings/settings_store.h"
#include "settings/settings_texts.h"
#include "team/team_service.h"
#include "team/team_settings.h"

#include <CLI/CLI.hpp>

#include <asio/co_spawn.hpp>
#include <asio/signal_set.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

constexpr int kExitDone = 0;
constexpr int kExitNotWritten = 1;
constexpr int kExitError = 2;
constexpr int kExitAborted = 130;

// Before a continued session's first request: what it goes on with, which may differ from what it
// started with.
constexpr std::string_view kContinuesWith = "Fortsetzung von {id} mit {models}";
constexpr std::string_view kTeamWaits =
    "Die Session wartet auf den Team-Server ({waiting} Uploads warten; korrin team push sendet sie): {reason}";

// Profiles as the stored ones are, with this run's choices laid over them in memory only.
class OneRunProfiles : public engine::ProfileStore {
public:
    explicit OneRunProfiles(engine::ProfileState state) : engine::ProfileStore(nullptr) { setState(std::move(state)); }
};

// What this run works with: the stored settings and profiles with the command line's choices.
struct RunChoices {
    AppSettings config;
    std::shared_ptr<OneRunProfiles> profiles;
    // A stored session to continue, with its lease held for the run.
    std::optional<engine::ResumePoint> resume;
    std::optional<history::HistoryLease> lease;
    // Where the finished session goes beside the local knowledge base; none set: nowhere.
    team::TeamSettings team;
};

// "SERVICE:MODEL", "SERVICE" or ":MODEL" as a role's entry; the model may hold colons itself
// (Ollama's "llama3:8b"). Throws Error naming the option when the service is not one of the five.
settings::RoleModel roleModelOption(const char* option, const std::string& typed) {
    const auto colon = typed.find(':');
    const std::string service = typed.substr(0, colon);
    const std::string model = colon == std::string::npos ? std::string() : typed.substr(colon + 1);
    settings::RoleModel entry;
    if (!service.empty()) {
        auto named = providerNamed(service);
        if (!named)
            throw Error(std::string(option) + ": " + settings::notAProviderMessage(service));
        entry.service = *named;
    }
    if (!model.empty()) entry.model = model;
    if (!entry.service && !entry.model) throw Error(roleModelFormMessage(option));
    return entry;
}

// The settings of this run: the stored ones with the command line's choice of service and models.
// Throws Error naming the option that does not fit.
AppSettings serviceSettings(AppSettings config, const AskRequest& request) {
    if (!request.provider.empty()) {
        auto provider = providerNamed(request.provider);
        if (!provider)
            throw Error("--provider: " + settings::notAProviderMessage(request.provider));
        config.activeProvider = *provider;
    }
    if (!request.model.empty()) {
        const std::string active = config.get(&AppSettings::activeProvider);
        if (!config.providerConfigs) config.providerConfigs = settings::ProviderConfigs{};
        settings::ProviderConfig entry;
        if (const auto* existing = config.providerConfigs->find(active)) entry = *existing;
        entry.model = request.model;
        config.providerConfigs->set(active, entry);
    }
    for (auto [option, typed, role] : {std::tuple{"--model-a", &request.modelA, &settings::RoleModels::constructor},
                                       std::tuple{"--model-b", &request.modelB, &settings::RoleModels::devil},
                                       std::tuple{"--teacher", &request.teacher, &settings::RoleModels::teacher}}) {
        if (typed->empty()) continue;
        if (!config.roleModels) config.roleModels = settings::RoleModels{};
        (*config.roleModels).*role = roleModelOption(option, *typed);
    }
    return config;
}

// The same with the command line's choices for the course of the debate too.
AppSettings runSettings(AppSettings config, const AskRequest& request) {
    config = serviceSettings(std::move(config), request);
    if (request.compare) config.compareWithSingleAnswer = true;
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

// The stored settings and profiles with the command line's choices; none, after a line on err, when
// an option does not fit.
std::optional<RunChoices> loadRunChoices(const AskRequest& request, std::ostream& err) {
    auto storage = openAppStorage();
    auto credentials = openCredentialStore();
    try {
        settings::SettingsStore settingsStore(storage.get(), *credentials);
        RunChoices choices;
        choices.config = runSettings(settingsStore.config(), request);
        choices.team = team::teamSettingsFrom(settingsStore.config(), credentials.get());
        engine::ProfileStore stored(storage.get());
        engine::ProfileState state = stored.getState();
        for (auto [option, id, target] : {std::tuple{"--profile-a", request.profileA, &state.agentAProfileId},
                                          std::tuple{"--profile-b", request.profileB, &state.agentBProfileId}}) {
            if (id.empty()) continue;
            if (!stored.getProfile(id)) throw Error(notAProfileMessage(option, id));
            *target = id;
        }
        choices.profiles = std::make_shared<OneRunProfiles>(std::move(state));
        if (!request.resume.empty()) {
            // The continued run keeps the course it started with and goes on with today's services
            // (and this run's choice of them).
            auto history = history::SessionHistory::open();
            history::ResumeRun resume = history::prepareResume(*history, request.resume, settingsStore.config());
            choices.config = serviceSettings(std::move(resume.config), request);
            choices.resume = std::move(resume.point);
            choices.lease = std::move(resume.lease);
        }
        return choices;
    } catch (const Error& e) {
        err << "ask: " << e.message() << '\n';
        return std::nullopt;
    }
}

// One session in the terminal: the engine loop with the live store, the knowledge base, the
// orchestrator and the terminal's listeners, Ctrl-C, the summary, and the teardown when it goes.
// Made and dropped on the main thread; the engine's parts are made on the engine thread, and the
// orchestrator, the knowledge base and the listeners are let go there.
class AskRun {
public:
    AskRun(const AskRequest& request, RunChoices choices, std::shared_ptr<TerminalOutput> output);
    ~AskRun();
    AskRun(const AskRun&) = delete;
    AskRun& operator=(const AskRun&) = delete;

    // Runs the session to its end, prints its result and gives the final record.
    std::shared_ptr<const session::Session> runSession(std::string problem);
    // Generates the summary of a finished session and saves it to --summary; gives the exit status.
    int writeSummary(const session::Session& session);
    // The id under which the session was stored in the knowledge base; none when it was not.
    std::optional<std::string> knowledgeBaseId();
    // Why the session is not (wholly) in the history, once its writes are done; none when it is.
    std::optional<std::string> historyFailure();
    // Sends the finished session to the team store, when one is set; why it still waits, if it does.
    std::optional<std::string> shareWithTeam();

private:
    void wire();
    void watchInterrupts();
    void noteHistoryFailure(const std::string& message);

    const AskRequest& m_request;
    std::shared_ptr<TerminalOutput> m_output;
    log::TerminalWriter m_logWriterBefore;
    AppSettings m_config;
    team::TeamSettings m_teamSettings;
    std::shared_ptr<OneRunProfiles> m_profiles;
    std::optional<engine::ResumePoint> m_resume;
    std::optional<history::HistoryLease> m_lease;
    // The first write of the session the history refused (the recorder's worker says it).
    std::mutex m_historyMutex;
    std::optional<std::string> m_historyFailure;
    // The session continued, and the services and models it goes on with.
    std::string m_resumedId;
    bool m_interactive;
    std::shared_ptr<ExtensionAnswerer::EngineHandle> m_engineHandle =
        std::make_shared<ExtensionAnswerer::EngineHandle>();
    EngineLoop m_loop;
    std::shared_ptr<engine::LiveSessionStore> m_live;
    std::shared_ptr<knowledge::KnowledgeBase> m_knowledgeBase;
    // The run and its history; the destructor waits for the last write.
    std::unique_ptr<history::SessionRunner> m_runner;
    // The team store while one is set: its claims join the search, the session goes to it.
    std::unique_ptr<team::TeamService> m_team;
    std::unique_ptr<host::EventHub> m_events;
    std::unique_ptr<host::SessionPatcher> m_patcher;
    std::shared_ptr<asio::signal_set> m_signals;
    std::optional<CancelSource> m_summaryCancel;
    std::atomic<bool> m_interrupted{false};
    TerminalView m_view;
    std::unique_ptr<ExtensionAnswerer> m_answerer;
    engine::LiveSessionStore::Unsubscribe m_unsubscribe;
};

AskRun::AskRun(const AskRequest& request, RunChoices choices, std::shared_ptr<TerminalOutput> output)
    : m_request(request), m_output(std::move(output)), m_config(std::move(choices.config)),
      m_teamSettings(std::move(choices.team)),
      m_profiles(std::move(choices.profiles)), m_resume(std::move(choices.resume)), m_lease(std::move(choices.lease)),
      m_resumedId(m_resume ? m_resume->session.id : std::string()),
      m_interactive(request.problem != "-" && ::isatty(STDIN_FILENO)),
      m_view(request, m_profiles, *m_output) {
    // The log's warnings and errors for the user come between the lines of the session's text.
    m_logWriterBefore = log::setTerminalWriter([output = m_output](log::Level level, const std::string& line) {
        // The session's failure is the view's last line; the orchestrator's line about it would be a second.
        if (level == log::Level::Error && line.starts_with("[Orchestrator] ")) return;
        if (shownOnTerminal(level, line)) output->logLine(level, line);
    });
    std::lock_guard lock(m_engineHandle->mutex);
    m_engineHandle->loop = &m_loop;
}

// The journal's notes reach the disk first; then the engine's parts go on the engine thread, and
// the terminal reader can no longer reach the loop. The log's lines go back to the command's writer.
AskRun::~AskRun() {
    journal::JournalWriteQueue::shared()->waitUntilWritten();
    if (m_runner) m_runner->flush();
    m_loop.call([&] {
        if (m_signals) m_signals->cancel();
        m_signals.reset();
        if (m_unsubscribe) m_unsubscribe();
        m_patcher.reset();
        m_team.reset();
        m_runner.reset();
        m_knowledgeBase.reset();
    });
    {
        std::lock_guard lock(m_engineHandle->mutex);
        m_engineHandle->loop = nullptr;
    }
    log::setTerminalWriter(std::move(m_logWriterBefore));
    m_output->finish();
}

// On the engine thread: the stores, the runner, and the listeners of the terminal.
void AskRun::wire() {
    m_live = std::make_shared<engine::LiveSessionStore>();
    m_knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(paths::appDataDir());
    history::SessionRunner::Callbacks callbacks;
    callbacks.recorder.onWriteFailure = [this](std::string message) { noteHistoryFailure(message); };
    m_runner = std::make_unique<history::SessionRunner>(history::RunParts{m_live, m_profiles, m_knowledgeBase},
                                                        m_loop.executor(), std::move(callbacks));
    m_answerer = std::make_unique<ExtensionAnswerer>(m_request, m_interactive, m_live, m_engineHandle, m_output);
    if (m_teamSettings.configured()) {
        auto history = [runner = m_runner.get()] { return runner->history(); };
        m_team = std::make_unique<team::TeamService>(
            m_loop.executor(), team::TeamService::Parts{m_knowledgeBase, history, appStoragePath(),
                                                        [settings = m_teamSettings] { return settings; }, ""});
        m_team->start();
    }
    m_unsubscribe =
        m_live->subscribeChanges([this](const engine::LiveSessionState& next, const engine::LiveSessionState&,
                                        const engine::SessionChange& change) {
            m_view.onChange(next, change);
            m_answerer->onChange(next, change);
        });
    if (m_request.events) {
        m_events = std::make_unique<host::EventHub>();
        m_events->subscribe([output = m_output](const std::string&, const std::string& message) {
            output->line(toJsonLine(Json::parse(message)["payload"]));
        });
        m_patcher = std::make_unique<host::SessionPatcher>(*m_live, *m_events);
    }
}

void AskRun::noteHistoryFailure(const std::string& message) {
    std::lock_guard lock(m_historyMutex);
    if (!m_historyFailure) m_historyFailure = message;
}

std::optional<std::string> AskRun::historyFailure() {
    if (!m_runner) return std::nullopt;
    m_runner->flush();
    // Not recorded at all (a warning said so already), or a write the disk refused.
    if (auto notRecorded = m_loop.call([&] { return m_runner->notRecorded(); })) return notRecorded;
    std::lock_guard lock(m_historyMutex);
    return m_historyFailure;
}

// Ctrl-C: the first aborts as the window's abort does (the summary too), the second leaves at once.
void AskRun::watchInterrupts() {
    m_signals = std::make_shared<asio::signal_set>(m_loop.context(), SIGINT, SIGTERM);
    auto onSignal = std::make_shared<std::function<void(std::error_code, int)>>();
    *onSignal = [this, onSignal](std::error_code error, int) {
        if (error) return;
        if (m_interrupted.exchange(true)) {
            m_output->urgent("");
            std::_Exit(kExitAborted);
        }
        m_view.aborting();
        m_output->urgent(std::string(kAborting));
        m_runner->abort();
        if (m_summaryCancel) m_summaryCancel->abort();
        m_signals->async_wait(*onSignal);
    };
    m_signals->async_wait(*onSignal);
}

std::shared_ptr<const session::Session> AskRun::runSession(std::string problem) {
    std::promise<void> finished;
    m_loop.call([&] {
        wire();
        watchInterrupts();
        m_view.opening(m_config);
        if (!m_resumedId.empty() && !m_request.json && !m_request.events)
            m_output->line(fillTemplate(kContinuesWith, {{"{id}", m_resumedId},
                                                         {"{models}", journal::roleModelsLine(engine::roleModels(m_config))}}));
        engine::SessionOrchestrator::Options options;
        options.onRound = [this](const engine::RoundReport& report) { m_view.onRound(report); };
        options.onWaiting = [this](engine::RunWait wait, int cycle) { m_view.onWaiting(wait, cycle); };
        options.resume = std::move(m_resume);
        m_runner->start(m_config, std::move(options), problem, std::move(m_lease), [&](std::exception_ptr failure) {
            if (failure) m_output->notice("ask: " + errorMessage(failure));
            finished.set_value();
        });
    });
    finished.get_future().wait();
    auto session = m_loop.call([&] { return m_live->getState().session; });
    m_view.result(*session);
    return session;
}

std::optional<std::string> AskRun::shareWithTeam() {
    if (!m_team) return std::nullopt;
    if (m_runner) m_runner->flush();
    std::promise<team::PushReport> pushed;
    m_loop.call([&] {
        asio::co_spawn(m_loop.executor(), m_team->push(false), [&](std::exception_ptr failure, team::PushReport report) {
            if (failure) report.error = errorMessage(failure);
            pushed.set_value(std::move(report));
        });
    });
    const auto report = pushed.get_future().get();
    if (!report.error || report.waiting == 0) return std::nullopt;
    return fillTemplate(kTeamWaits, {{"{waiting}", std::to_string(report.waiting)}, {"{reason}", *report.error}});
}

int AskRun::writeSummary(const session::Session& session) {
    const bool quiet = m_request.json || m_request.events;
    if (!quiet) {
        m_output->paragraph("── Zusammenfassung ──");
        m_output->beginStream();
    }
    std::promise<journal::SummaryResult> summary;
    m_loop.call([&] {
        m_summaryCancel.emplace();
        std::function<void(std::string_view)> onChunk = [output = m_output, quiet](std::string_view chunk) {
            if (!quiet) output->stream(chunk);
        };
        auto current = std::make_shared<const session::Session>(session);
        asio::co_spawn(m_loop.executor(), m_runner->summarise(current, m_config, m_summaryCancel->signal(), std::move(onChunk)),
                       [&](std::exception_ptr failure, journal::SummaryResult result) {
                           if (failure) result.error = errorMessage(failure);
                           summary.set_value(std::move(result));
                       });
    });
    const journal::SummaryResult result = summary.get_future().get();
    m_output->endStream();
    if (m_interrupted) return kExitAborted;
    if (result.error) {
        m_output->notice(summaryFailedMessage(*result.error));
        return kExitNotWritten;
    }
    try {
        if (!journal::saveSummaryDocument(m_request.summary, session, result.text, nowMs())) {
            m_output->notice(std::string(kNoSummaryWritten));
            return kExitNotWritten;
        }
        if (!quiet) m_output->line("Zusammenfassung: " + m_request.summary);
        return kExitDone;
    } catch (const Error& e) {
        m_output->notice("ask: " + m_request.summary + ": " + e.message());
        return kExitNotWritten;
    }
}

std::optional<std::string> AskRun::knowledgeBaseId() {
    return m_loop.call([&]() -> std::optional<std::string> {
        const std::string& id = m_runner->current()->sessionId();
        for (const auto& stored : m_knowledgeBase->getStats().sessions)
            if (stored.id == id) return id;
        return std::nullopt;
    });
}

// The session record with the id of its knowledge-base entry beside its own (null when it was not
// stored), so a script can go on with `korrin kb show`.
Json sessionRecord(const session::Session& session, const std::optional<std::string>& knowledgeBaseId) {
    const Json fields = session.toJson();
    Json record = Json::object();
    for (const auto& [key, value] : fields.items()) {
        record[key] = value;
        if (key == "id") record["knowledgeBaseId"] = knowledgeBaseId ? Json(*knowledgeBaseId) : Json();
    }
    // Always there, so a script can count on it: 0 when every reply's claims were extracted.
    record["extractionFallbacks"] = session.extractionFallbacks;
    return record;
}

int exitStatus(const session::Session& session) {
    if (session.status == session::SessionStatus::error) return kExitError;
    if (session.terminationReason == session::TerminationReason::aborted) return kExitAborted;
    return kExitDone;
}

// The options that would change the course of a continued session, given with --resume; none when
// all fit.
std::optional<std::string> optionRefusedOnResume(const AskRequest& request) {
    const std::pair<const char*, bool> course[] = {
        {"--rounds", request.rounds.has_value()},    {"--cycles", request.cycles.has_value()},
        {"--threshold", request.threshold.has_value()}, {"--compare", request.compare},
        {"--profile-a", !request.profileA.empty()},   {"--profile-b", !request.profileB.empty()},
        {"--journal", !request.journal.empty()}};
    for (const auto& [option, given] : course)
        if (given)
            return optionRefusedOnResumeMessage(option);
    return std::nullopt;
}

int runAsk(const AskRequest& request, std::ostream& out, std::ostream& err) {
    if (!request.resume.empty()) {
        if (auto refused = optionRefusedOnResume(request)) {
            err << "ask: " << *refused << '\n';
            return kExitError;
        }
    }
    std::string problem;
    if (request.resume.empty()) {
        problem = trim(readProblem(request.problem));
        if (problem.empty()) {
            err << kProblemEmpty << '\n';
            return kExitError;
        }
    }
    auto choices = loadRunChoices(request, err);
    if (!choices) return kExitError;
    auto output = std::make_shared<TerminalOutput>(out, err, terminalTraitsOf(STDOUT_FILENO));
    AskRun ask(request, std::move(*choices), output);
    const auto session = ask.runSession(std::move(problem));
    int status = exitStatus(*session);
    if (request.json) output->line(toJsonText(sessionRecord(*session, ask.knowledgeBaseId())));
    if (status == kExitDone && !request.summary.empty()) status = ask.writeSummary(*session);
    // A session the team store did not take waits in the outbox: said, not failed.
    if (auto waiting = ask.shareWithTeam()) output->notice("ask: " + *waiting);
    // A session the history did not take can be neither listed nor continued: a script must know.
    if (auto failure = ask.historyFailure()) {
        output->notice("ask: Verlauf nicht gespeichert: " + *failure);
        if (status == kExitDone) status = kExitNotWritten;
    }
    return status;
}

} // namespace

void addAskCommand(CLI::App& app, SelectedCommand& selected) {
    auto request = std::make_shared<AskRequest>();
    auto* ask = app.add_subcommand("ask", "Run a whole session in the terminal on the stored settings");
    auto* problem = ask->add_option("problem", request->problem, "The problem; - reads it from standard input");
    auto* resume = ask->add_option("--resume", request->resume,
                                   "Continue the stored session with this id (see `korrin history list`) where it stopped, on the services "
                                   "and models set now (the model options choose others; the debate's own options are refused)");
    problem->excludes(resume);
    resume->excludes(problem);
    auto* extend = ask->add_option("--extend", request->extend, "Answer the round-extension question with N more rounds")
                       ->check(CLI::Range(0, kMostExtraRounds));
    ask->add_flag("--no-extend", request->noExtend, "Answer the round-extension question with 0 (end and evaluate)")
        ->excludes(extend);
    ask->add_flag("--json", request->json,
                  "Print the final session record as JSON instead of the live text, with the knowledgeBaseId that "
                  "`korrin kb show` takes");
    ask->add_flag("--events", request->events, "Print every change of the live session as one JSON line");
    ask->add_option("--provider", request->provider, "Use this model service for this run");
    ask->add_option("--model", request->model, "Use this model of the active service for this run");
    ask->add_option("--rounds", request->rounds, "Rounds per cycle (innerLoopMaxRounds) for this run");
    ask->add_option("--cycles", request->cycles, "Most cycles (outerLoopMaxCycles) for this run");
    ask->add_option("--threshold", request->threshold, "Score that ends the session (scoreThreshold) for this run");
    ask->add_option("--model-a", request->modelA, "Service and model of Agent A for this run (SERVICE:MODEL, SERVICE or :MODEL)");
    ask->add_option("--model-b", request->modelB, "Service and model of Agent B for this run (SERVICE:MODEL, SERVICE or :MODEL)");
    ask->add_option("--teacher", request->teacher, "Service and model of the teacher for this run (SERVICE:MODEL, SERVICE or :MODEL)");
    ask->add_flag("--compare", request->compare,
                  "Also ask Agent A's model once, alone, and score that single answer beside the debate's result");
    ask->add_option("--profile-a", request->profileA, "Profile of Agent A for this run");
    ask->add_option("--profile-b", request->profileB, "Profile of Agent B for this run");
    ask->add_option("--journal", request->journal, "Write the journal below this folder");
    ask->add_option("--summary", request->summary, "After a finished session, write its final summary to this file");
    ask->final_callback([request, &selected] {
        if (request->problem.empty() && request->resume.empty()) throw CLI::RequiredError("problem");
        selected = [request] { return runAsk(*request, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
