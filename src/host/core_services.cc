#include "host/core_services.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/serial_worker.h"
#include "host/command_registry.h"
#include "host/event_hub.h"
#include "host/history_commands.h"
#include "history/resume_run.h"
#include "history/session_recorder.h"
#include "host/host_texts.h"
#include "host/knowledge_commands.h"
#include "host/profile_commands.h"
#include "host/settings_commands.h"
#include "host/summary_commands.h"

#include "host/commands/host_commands.h"
#include "journal/usage_table.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace korrin::host {
namespace {

std::string stringArg(const Json& args, const char* name) { return args.at(name).get<std::string>(); }

// The safety net of the main window: what escapes a run is logged under this prefix.
constexpr std::string_view kOrchestratorErrorPrefix = "Orchestrator error:";
constexpr std::string_view kUnknownError = "Unbekannter Fehler";

log::Level pageLogLevel(const std::string& level) {
    if (level == "log") return log::Level::Log;
    if (level == "warning") return log::Level::Warning;
    if (level == "error") return log::Level::Error;
    throw Error(argumentKindMessage("app.log", "level", kKindLogLevel));
}

// The host's own commands under their own names. Their file writes block, so they run on one
// worker thread in the order the requests arrived, each with the settings of its moment.
void registerHostCommands(CommandRegistry& commands, settings::SettingsStore& settingsStore,
                          SerialWorker& worker) {
    auto add = [&](const char* name, std::vector<Arg> arguments) {
        commands.addAsync(name, std::move(arguments), [name, &settingsStore, &worker](Json args) -> asio::awaitable<Json> {
            // The settings of this moment, which another process may have changed.
            settingsStore.refresh();
            // A named job, not a temporary: GCC 12 destroys a temporary argument of a coroutine
            // call inside co_await twice.
            auto job = [name, args = std::move(args), current = settingsStore.config()] {
                return runHostCommand(name, args, current);
            };
            co_return co_await worker.run(name, std::move(job));
        });
    };
    add("write_journal_file", {{"path", ArgType::String}, {"content", ArgType::String}});
    add("save_config", {{"vaultPath", ArgType::String}});
    add("load_config", {});
}

} // namespace

double millisecondsSinceProcessStart() {
    // Field 22 of /proc/self/stat is the start time in clock ticks since boot, the same clock as
    // CLOCK_BOOTTIME.
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long startTicks = 0;
    // After the command name come the state (field 3) and so on; the start time is field 22.
    for (int index = 3; index <= 22 && fields >> field; ++index)
        if (index == 22) startTicks = std::stoull(field);
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const double nowMs = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
    const double startMs = static_cast<double>(startTicks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return nowMs - startMs;
}

CoreServices::CoreServices(CommandRegistry& commands, EventHub& events, FrontEnd frontEnd,
                           std::unique_ptr<KeyValueStorage> storage, std::unique_ptr<CredentialStore> credentials)
    : m_events(events),
      m_frontEnd(frontEnd),
      m_storage(std::move(storage)),
      m_credentials(std::move(credentials)),
      m_settings(std::make_unique<settings::SettingsStore>(m_storage.get(), *m_credentials)),
      m_profiles(std::make_shared<engine::ProfileStore>(m_storage.get())),
      m_liveSession(std::make_shared<engine::LiveSessionStore>()),
      m_knowledgeBase(std::make_shared<knowledge::KnowledgeBase>(paths::appDataDir())),
      m_patcher(*m_liveSession, events),
      m_worker(std::make_unique<SerialWorker>(SerialWorker::Options{.tag = "Host"})) {
    m_unsubscribeSettings = m_settings->subscribe([this](const settings::SettingsState&, const settings::SettingsState&) {
        m_events.emit("settings:changed", pageSettingsJson(*m_settings));
    });
    m_unsubscribeProfiles = m_profiles->subscribe(
        [this](const engine::ProfileState&, const engine::ProfileState&) { m_events.emit("profiles:changed", profilesJson(*m_profiles)); });
    registerCommands(commands);
}

CoreServices::~CoreServices() {
    // A run in progress ends on its own after the abort; it holds its stores and the knowledge
    // base itself and writes to no page any more.
    if (m_orchestrator) m_orchestrator->abort();
    for (const auto& run : m_endingRuns) run->abort();
    if (m_unsubscribeSettings) m_unsubscribeSettings();
    if (m_unsubscribeProfiles) m_unsubscribeProfiles();
}

bool CoreServices::runsGoing() const {
    if (m_orchestrator && m_orchestrator->running()) return true;
    return std::any_of(m_endingRuns.begin(), m_endingRuns.end(), [](const auto& run) { return run->running(); });
}

history::SessionRecorder& CoreServices::recorder(asio::any_io_executor executor) {
    if (!m_recorder) {
        history::SessionRecorder::Callbacks callbacks;
        // Called on the recorder's worker: the pages hear of it on the engine thread.
        EventHub* events = &m_events;
        callbacks.onWriteFailure = [executor, events](std::string message) {
            asio::post(executor, [events, message = std::move(message)] {
                events->emit("history:writeFailed", Json{{"message", message}});
            });
        };
        callbacks.onSaved = [executor, events](const std::string& id) {
            asio::post(executor, [events, id] { notifyHistoryChanged(*events, id); });
        };
        m_recorder = std::make_shared<history::SessionRecorder>(appStoragePath(), std::move(callbacks));
    }
    return *m_recorder;
}

void CoreServices::startSession(std::string problem, asio::any_io_executor executor) {
    // A run starts from the settings and profiles as stored now, whichever process changed them.
    m_settings->refresh();
    m_profiles->refresh();
    runSession({}, m_settings->config(), std::move(problem), std::nullopt, executor);
}

void CoreServices::resumeSession(const std::string& id, asio::any_io_executor executor) {
    m_settings->refresh();
    m_profiles->refresh();
    // Continuing one session would abort the one running, unasked.
    if (m_orchestrator && m_orchestrator->running())
        throw Error("Eine Session läuft noch. Brich sie ab, bevor du eine andere fortsetzt.");
    if (!m_history) m_history = history::SessionHistory::open();
    history::ResumeRun resume = history::prepareResume(*m_history, id, m_settings->config());
    engine::SessionOrchestrator::Options options;
    options.resume = std::move(resume.point);
    runSession(std::move(options), std::move(resume.config), std::string(), std::move(resume.lease), executor);
}

void CoreServices::runSession(engine::SessionOrchestrator::Options options, settings::AppSettings config,
                              std::string problem, std::optional<history::HistoryLease> lease,
                              asio::any_io_executor executor) {
    // One run at a time. A run still going is aborted, as Abort would: it ends as an aborted run
    // does (its knowledge-base entry and journal as an abort leaves them) while the new one starts,
    // and being this run's no longer, it cannot write into the new session.
    std::erase_if(m_endingRuns, [](const auto& run) { return !run->running(); });
    if (m_orchestrator && m_orchestrator->running()) {
        log::info("Session", "A new session starts; the one still running is aborted");
        m_orchestrator->abort();
        m_endingRuns.push_back(m_orchestrator);
    }
    // The run holds its session's lease while it goes, so a list shows it running and nobody else
    // continues it; a new session takes its lease at its first step.
    if (!m_history) {
        try {
            m_history = history::SessionHistory::open();
        } catch (const Error& e) {
            log::warning("History", "Sessions are not kept: " + e.message());
        }
    }
    recorder(executor);
    EventHub* events = &m_events;
    auto recording = std::make_shared<history::RunRecording>(
        m_recorder, m_history, std::move(lease), [executor, events](const std::string& message) {
            asio::post(executor, [events, message] { events->emit("history:writeFailed", Json{{"message", message}}); });
        });
    options.onCheckpoint = [recording](std::shared_ptr<const session::Session> session,
                                       const engine::RunCheckpoint& checkpoint) {
        recording->record(std::move(session), checkpoint);
    };
    options.reserveId = [recording](const session::Session& proposed) { return recording->reserveId(proposed); };
    engine::SessionEnvironment environment{m_liveSession, m_profiles, m_knowledgeBase};
    auto orchestrator = std::make_shared<engine::SessionOrchestrator>(std::move(config), std::move(environment),
                                                                      std::move(options));
    m_orchestrator = orchestrator;
    auto live = m_liveSession;
    asio::co_spawn(executor, engine::runOwnedSession(orchestrator, std::move(problem)),
                   [live, orchestrator, recording](std::exception_ptr failure) {
                       recording->finish();
                       if (!failure) return;
                       const std::string message = errorMessage(failure);
                       log::error("Session", std::string(kOrchestratorErrorPrefix) + " " + message);
                       // A session that already ended or failed keeps its state, and a newer one is
                       // not this run's to touch.
                       const auto& session = live->getState().session;
                       if (!session || session->status == session::SessionStatus::error ||
                           session->status == session::SessionStatus::done)
                           return;
                       std::optional<std::string> own;
                       if (!orchestrator->liveSessionId().empty()) own = orchestrator->liveSessionId();
                       live->setError(message.empty() ? std::string(kUnknownError) : message, own);
                   });
}

void CoreServices::registerCommands(CommandRegistry& commands) {
    commands.add("app.info", {}, [this](const Json&) {
        Json info = Json::object();
        info["name"] = kProductName;
        info["version"] = kVersion;
        info["description"] = kDescription;
        info["frontEnd"] = std::string(frontEndName(m_frontEnd));
        info["nativeDialogs"] = m_frontEnd == FrontEnd::Desktop;
        return info;
    });
    commands.add("app.log", {{"level", ArgType::String}, {"message", ArgType::String}}, [](const Json& args) {
        log::write(pageLogLevel(stringArg(args, "level")), "Page", stringArg(args, "message"));
        return Json(nullptr);
    });
    commands.add("app.ready", {}, [](const Json&) {
        log::info("Host", "page painted " + std::to_string(static_cast<long long>(millisecondsSinceProcessStart())) +
                              " ms after the process started");
        return Json(nullptr);
    });

    registerSettingsCommands(commands, *this);
    registerProfileCommands(commands, *m_profiles);
    registerKnowledgeCommands(commands, *this);
    registerSummaryCommands(commands, *this, m_events);
    registerHistoryCommands(commands, m_events);

    commands.add("session.snapshot", {}, [this](const Json&) { return m_patcher.snapshot(); });
    commands.addAsync("session.start", {{"problem", ArgType::String}}, [this](Json args) -> asio::awaitable<Json> {
        auto executor = co_await asio::this_coro::executor;
        startSession(stringArg(args, "problem"), executor);
        co_return Json(nullptr);
    });
    commands.addAsync("session.resume", {{"id", ArgType::String}}, [this](Json args) -> asio::awaitable<Json> {
        auto executor = co_await asio::this_coro::executor;
        resumeSession(stringArg(args, "id"), executor);
        co_return Json(nullptr);
    });
    // {} → {line, roles}: the services and models a continued session would go on with now (the
    // settings of now decide them), for the resume buttons to name before anything starts.
    commands.add("session.resumeModels", {}, [this](const Json&) {
        m_settings->refresh();
        const auto models = engine::roleModels(m_settings->config());
        Json roles = Json::array();
        for (const auto& [role, model] : models)
            roles.push_back(Json{{"role", role}, {"service", model.service}, {"model", model.model}});
        return Json{{"line", journal::roleModelsLine(models)}, {"roles", std::move(roles)}};
    });
    commands.add("session.abort", {}, [this](const Json&) {
        if (m_orchestrator) m_orchestrator->abort();
        return Json(nullptr);
    });
    commands.add("session.reset", {}, [this](const Json&) {
        if (m_orchestrator) m_orchestrator->abort();
        m_liveSession->resetSession();
        return Json(nullptr);
    });
    commands.add("session.grantExtension", {{"rounds", ArgType::Integer}}, [this](const Json& args) {
        const double rounds = args.at("rounds").get<double>();
        m_liveSession->grantExtension(static_cast<int>(std::clamp(rounds, -1e9, 1e9)));
        return Json(nullptr);
    });

    registerHostCommands(commands, *m_settings, *m_worker);
}

} // namespace korrin::host
