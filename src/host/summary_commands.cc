#include "host/summary_commands.h"


#include "core/error.h"
#include "core/id.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/session_texts.h"
#include "host/command_registry.h"
#include "host/core_services.h"
#include "host/event_hub.h"
#include "host/host_texts.h"
#include "journal/final_summary.h"
#include "settings/app_settings.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include <deque>
#include <map>
#include <memory>
#include <string>

namespace korrin::host {
namespace {

constexpr std::string_view kTag = "Summary";

// The cancellation of every generation still running, by its id. A generation leaves when it
// ends, so cancelling an id that has ended does nothing. The ends of the last few are kept: a page
// whose event stream dropped meanwhile asks for the end it missed.
struct RunningGenerations {
    static constexpr std::size_t kKeptEnds = 16;
    std::map<std::string, CancelSource> cancels;
    std::deque<std::pair<std::string, Json>> ends;

    void ended(const std::string& id, Json end) {
        ends.emplace_back(id, std::move(end));
        if (ends.size() > kKeptEnds) ends.pop_front();
    }
};

// The live session to summarise; a command without one cannot do anything sensible.
std::shared_ptr<const session::Session> currentSession(CoreServices& services, std::string_view command) {
    auto session = services.liveSession().getState().session;
    if (!session) throw Error(noSessionToSummariseMessage(command));
    return session;
}

// A hosted service without a key is refused here with the session's own words, before any
// request leaves (the service would only answer it with an authentication error).
std::optional<std::string> missingKey(const settings::AppSettings& config) {
    if (config.activeServiceHasKey()) return std::nullopt;
    return engine::missingApiKeyMessage(config.get(&settings::AppSettings::activeProvider));
}

// The end of a generation for the pages: its whole text, and the failure if there was one.
void emitOutcome(EventHub& events, RunningGenerations& running, const std::string& id,
                 const journal::SummaryResult& result, bool cancelled) {
    if (result.error) {
        Json end{{"id", id}, {"message", *result.error}, {"text", result.text}};
        running.ended(id, Json{{"state", "error"}, {"event", end}});
        events.emit("summary:error", end);
        return;
    }
    Json end{{"id", id}, {"text", result.text}, {"cancelled", cancelled}};
    running.ended(id, Json{{"state", "end"}, {"event", end}});
    events.emit("summary:end", end);
}

// Starts a generation with the settings as stored now (another process may have changed them;
// the keys stay in the core) and returns its id at once; its chunks and its end follow as events.
std::string startGeneration(CoreServices& services, EventHub& events, const std::shared_ptr<RunningGenerations>& running,
                            asio::any_io_executor executor) {
    auto session = currentSession(services, "summary.start");
    services.settings().refresh();
    settings::AppSettings config = services.settings().config();
    const std::string id = generateId();

    if (auto message = missingKey(config)) {
        // Posted, so it is sent after the answer that names the id (a page keeps events of an id it
        // does not know yet in any case).
        asio::post(executor, [&events, running, id, message = *message] {
            journal::SummaryResult refused;
            refused.error = message;
            emitOutcome(events, *running, id, refused, false);
        });
        return id;
    }

    CancelSource cancel;
    running->cancels.emplace(id, cancel);
    std::function<void(std::string_view)> onChunk = [&events, id](std::string_view chunk) {
        events.emit("summary:chunk", Json{{"id", id}, {"text", std::string(chunk)}});
    };
    // The runner counts the summary's tokens with the session, in the live record and the history.
    asio::co_spawn(executor, services.runner(executor).summarise(session, std::move(config), cancel.signal(), std::move(onChunk)),
                   [&events, id, running, cancel](std::exception_ptr failure, journal::SummaryResult result) {
                       running->cancels.erase(id);
                       if (failure) {
                           // generateSummary catches what it knows; anything else still ends the
                           // generation visibly instead of leaving the panel waiting.
                           result.error = errorMessage(failure);
                           log::error(kTag, "Generation " + id + " failed: " + *result.error);
                       }
                       emitOutcome(events, *running, id, result, cancel.aborted());
                   });
    return id;
}

} // namespace

void registerSummaryCommands(CommandRegistry& commands, CoreServices& services, EventHub& events) {
    auto running = std::make_shared<RunningGenerations>();

    commands.addAsync("summary.start", {}, [&services, &events, running](Json) -> asio::awaitable<Json> {
        auto executor = co_await asio::this_coro::executor;
        co_return Json{{"id", startGeneration(services, events, running, executor)}};
    });

    commands.add("summary.cancel", {{"id", ArgType::String}}, [running](const Json& args) {
        auto found = running->cancels.find(args.at("id").get<std::string>());
        if (found != running->cancels.end()) found->second.abort();
        return Json(nullptr);
    });

    // Where a generation stands: "running", "end" or "error" with the event the page may have
    // missed (its stream dropped), or "unknown" for an id that never ran or ended long ago.
    commands.add("summary.status", {{"id", ArgType::String}}, [running](const Json& args) {
        const auto id = args.at("id").get<std::string>();
        if (running->cancels.contains(id)) return Json{{"state", "running"}};
        for (const auto& [endedId, end] : running->ends)
            if (endedId == id) return end;
        return Json{{"state", "unknown"}};
    });

    // The document is built here, once for every front end: the page only offers it for saving.
    commands.add("summary.document", {{"summary", ArgType::String}}, [&services](const Json& args) {
        auto session = currentSession(services, "summary.document");
        const auto summary = args.at("summary").get<std::string>();
        if (summary.empty()) throw Error(std::string(kSummaryEmpty));
        Json filter = Json{{"name", std::string(journal::kSummaryFileFilterName)},
                           {"extensions", Json::array({std::string(journal::kSummaryFileExtension)})}};
        return Json{{"document", journal::summaryDocument(session->problem, session->finalScore, summary, nowMs())},
                    {"fileName", journal::suggestedSummaryFileName(session->problem)},
                    {"title", std::string(journal::kSummarySaveDialogTitle)},
                    {"filters", Json::array({std::move(filter)})}};
    });
}

} // namespace korrin::host
