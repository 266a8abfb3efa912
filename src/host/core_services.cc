#include "host/core_services.h"

#include "core/error.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/serial_worker.h"
#include "host/command_registry.h"
#include "host/event_hub.h"
#include "host/history_commands.h"
#include "history/resume_run.h"
#include "host/host_texts.h"
#include "host/knowledge_commands.h"
#include "host/profile_commands.h"
#include "host/settings_commands.h"
#include "host/summary_commands.h"
#include "host/team_commands.h"
#include "knowledge/model_files.h"
#include "team/team_service.h"
#include "team/team_settings.h"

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
    m_team.reset();
    // A run in progress ends on its own after the abort (the runner aborts it); it holds its
    // stores and the knowledge base itself and writes to no page any more.
    m_runner.reset();
    if (m_unsubscribeSettings) m_unsubscribeSettings();
    if (m_unsubscribeProfiles) m_unsubscribeProfiles();
}

history::SessionRunner& CoreServices::runner(asio::any_io_executor executor) {
    if (!m_runner) {
        history::SessionRunner::Callbacks callbacks;
        // Called on the recorder's worker: the pages hear of it on the engine thread.
        EventHub* events = &m_events;
        auto writeFailed = [executor, events](std::string message) {
            asio::post(executor, [events, message = std::move(message)] {
                events->emit("history:writeFailed", Json{{"message", message}});
            });
        };
        callbacks.recorder.onWriteFailure = writeFailed;
        callbacks.recorder.onSaved = [executor, events](const std::string& id) {
            asio::post(executor, [events, id] { notifyHistoryChanged(*events, id); });
        };
        callbacks.onRunWarning = writeFailed;
        m_runner = std::make_unique<history::SessionRunner>(
            history::RunParts{m_liveSession, m_profiles, m_knowledgeBase}, executor, std::move(callbacks));
    }
    return *m_runner;
}

team::TeamService& CoreServices::team(asio::any_io_executor executor) {
    if (!m_team) {
        team::TeamService::Parts parts;
        parts.knowledgeBase = m_knowledgeBase;
        parts.history = [this, executor] { return runner(executor).history(); };
        parts.storageFile = appStoragePath();
        parts.settings = [this] { return teamSettings(); };
        // Sessions are embedded by the sentence encoder when its files are there (a missing one is
        // fetched at the session's first use), else by the hashing embedder.
        parts.embedder = knowledge::missingModelFiles(knowledge::sentenceEncoderDirectory()).empty() ? "all-MiniLM-L6-v2"
                                                                                                       : "hashing";
        m_team = std::make_unique<team::TeamService>(executor, std::move(parts));
        m_team->start();
    }
    return *m_team;
}

team::TeamSettings CoreServices::teamSettings() {
    return team::teamSettingsFrom(m_settings->config(), m_credentials.get());
}

bool CoreServices::teamStoreSet() { return teamSettings().configured(); }

void CoreServices::startSession(std::string problem, asio::any_io_executor executor) {
    // A run starts from the settings and profiles as stored now, whichever process changed them.
    m_settings->refresh();
    m_profiles->refresh();
    // The team store hears of the session once the knowledge base has stored it.
    team(executor);
    runner(executor).start(m_settings->config(), {}, std::move(problem));
}

void CoreServices::resumeSession(const std::string& id, asio::any_io_executor executor) {
    m_settings->refresh();
    m_profiles->refresh();
    auto& sessions = runner(executor);
    // Continuing one session would abort the one running, unasked.
    if (sessions.running()) throw Error("Eine Session läuft noch. Brich sie ab, bevor du eine andere fortsetzt.");
    auto stored = sessions.history();
    if (!stored) stored = history::SessionHistory::open();
    history::ResumeRun resume = history::prepareResume(*stored, id, m_settings->config());
    engine::SessionOrchestrator::Options options;
    options.resume = std::move(resume.point);
    team(executor);
    sessions.start(std::move(resume.config), std::move(options), std::string(), std::move(resume.lease));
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
    commands.addAsync("app.ready", {}, [this](Json) -> asio::awaitable<Json> {
        log::info("Host", "page painted " + std::to_string(static_cast<long long>(millisecondsSinceProcessStart())) +
                              " ms after the process started");
        // The team store's work starts once the page stands, so it never delays the first view.
        team(co_await asio::this_coro::executor);
        co_return Json(nullptr);
    });

    registerSettingsCommands(commands, *this);
    registerProfileCommands(commands, *m_profiles);
    registerKnowledgeCommands(commands, *this);
    registerSummaryCommands(commands, *this, m_events);
    registerHistoryCommands(commands, m_events, [this](const std::string& id) -> std::optional<bool> {
        if (!teamStoreSet()) return std::nullopt;
        return !m_team || !m_team->isNotShared(id);
    });
    registerTeamCommands(commands, *this);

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
        if (m_runner) m_runner->abort();
        return Json(nullptr);
    });
    commands.add("session.reset", {}, [this](const Json&) {
        if (m_runner) m_runner->abort();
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
