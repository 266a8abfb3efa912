/*
 * Connects the page's team commands to the team service and shapes the answers as JSON. Each
 * handler is a coroutine that gets the service for its executor, reads what arguments there are,
 * hands them to the service and converts the result with the helpers here. The status and the
 * connection test share one conversion, and listed sessions and a transcript's session share
 * another, so a page reads the same shape from both. Only the sharing mark is set without awaiting
 * the service, and the history's pages are notified after it.
 */
#include "host/team_commands.h"

#include "core/log.h"
#include "history/transcript.h"
#include "host/command_registry.h"
#include "host/core_services.h"
#include "host/event_hub.h"
#include "host/history_commands.h"
#include "knowledge/knowledge_files.h"
#include "session/session.h"

#include <asio/this_coro.hpp>

namespace korrin::host {
namespace {

// A missing argument, a JSON null and a value of another type all count as not given; an empty
// string counts as given, so a caller that must ignore it checks for that itself.
std::optional<std::string> optionalText(const Json& args, const char* name) {
    if (args.contains(name) && args.at(name).is_string()) return args.at(name).get<std::string>();
    return std::nullopt;
}

// A shared record as the stored-session view reads it; none when there is none or it cannot be
// read (a member of a newer Korrin may have shared it).
Json recordJson(const std::string& record) {
    // No record is an ordinary case and passes without a warning, unlike one that fails to parse.
    if (record.empty()) return nullptr;
    try {
        // Parsing the text, rebuilding the session and shaping it for the page share one try
        // block, so a failure in one of them costs only the record: team.transcript still answers
        // with the markdown and the file name.
        return pageSessionJson(session::sessionFromJson(parseJson(record)));
    } catch (const std::exception& failure) {
        log::warning("Team", std::string("a shared record could not be read: ") + failure.what());
        return nullptr;
    }
}

} // namespace

Json teamStatusJson(const team::TeamStatus& status) {
    Json json = Json::object();
    json["configured"] = status.configured;
    json["server"] = status.server;
    json["connected"] = status.connected;
    json["encrypted"] = status.encrypted;
    if (status.error) json["error"] = *status.error;
    if (status.warning) json["warning"] = *status.warning;
    json["schemaVersion"] = status.schemaVersion;
    json["login"] = status.login;
    json["sessionsShared"] = status.sessionsShared;
    json["claimsShared"] = status.claimsShared;
    json["mySessions"] = status.mySessions;
    json["uploadsWaiting"] = status.uploadsWaiting;
    json["lastSync"] = status.lastSync;
    json["mirrorSessions"] = status.mirrorSessions;
    json["mirrorClaims"] = status.mirrorClaims;
    json["mirrorBytes"] = status.mirrorBytes;
    return json;
}

Json teamSessionJson(const team::TeamSession& session) {
    // The entry's members form the base object and the team's members are set on it afterwards, so
    // one of the same name would replace the entry's.
    Json json = knowledge::sessionEntryJson(session.entry);
    json["author"] = session.author;
    json["displayName"] = session.displayName;
    json["createdAt"] = session.createdAt;
    json["mine"] = session.mine;
    json["hasTranscript"] = session.hasTranscript;
    return json;
}

// The handlers hold the services by reference, so the services must outlive the registered
// commands.
void registerTeamCommands(CommandRegistry& commands, CoreServices& services) {
    // Each command asks for the service on its executor: the first one makes it.
    commands.addAsync("team.status", {}, [&services](Json) -> asio::awaitable<Json> {
        auto& team = services.team(co_await asio::this_coro::executor);
        co_return teamStatusJson(co_await team.status());
    });

    // The settings panel's test: the address typed, with the password typed (else the stored one).
    commands.addAsync("team.test",
                      {{"url", ArgType::String},
                       {"displayName", ArgType::String, Presence::Optional},
                       {"password", ArgType::String, Presence::Optional}},
                      [&services](Json args) -> asio::awaitable<Json> {
                          auto& team = services.team(co_await asio::this_coro::executor);
                          // A local copy takes the typed values, so this handler stores nothing:
                          // what is typed here applies to the one test only.
                          team::TeamSettings settings = services.teamSettings();
                          settings.url = args.at("url").get<std::string>();
                          // An empty display name does replace the stored one, whereas an empty
                          // password below leaves the stored password in place.
                          if (auto name = optionalText(args, "displayName")) settings.displayName = *name;
                          if (auto password = optionalText(args, "password"); password && !password->empty())
                              settings.password = *password;
                          co_return teamStatusJson(co_await team.test(std::move(settings)));
                      });

    commands.addAsync("team.sessions", {}, [&services](Json) -> asio::awaitable<Json> {
        auto& team = services.team(co_await asio::this_coro::executor);
        Json list = Json::array();
        const auto sessions = co_await team.sessions();
        for (const auto& session : sessions) list.push_back(teamSessionJson(session));
        co_return Json{{"sessions", std::move(list)}};
    });

    // {id} → {session, markdown, fileName, record} or null; `record` is the session in the shape
    // the history's stored-session view opens (null when the server holds none).
    commands.addAsync("team.transcript", {{"id", ArgType::String}}, [&services](Json args) -> asio::awaitable<Json> {
        auto& team = services.team(co_await asio::this_coro::executor);
        // A named local: GCC 12 destroys a temporary argument of a coroutine call inside co_await twice.
        std::string id = args.at("id").get<std::string>();
        auto transcript = co_await team.transcript(std::move(id));
        // Without a transcript the whole answer is null; a transcript without a readable record
        // still answers, with only `record` null.
        if (!transcript) co_return Json(nullptr);
        co_return Json{{"session", teamSessionJson(transcript->session)},
                       {"markdown", transcript->markdown},
                       {"fileName", history::transcriptFileName(transcript->session.entry.problem)},
                       {"record", recordJson(transcript->record)}};
    });

    commands.addAsync("team.delete", {{"id", ArgType::String}}, [&services](Json args) -> asio::awaitable<Json> {
        auto& team = services.team(co_await asio::this_coro::executor);
        // A named local that is moved into the call, for the same reason as in team.transcript.
        std::string id = args.at("id").get<std::string>();
        co_await team.deleteShared(std::move(id));
        co_return Json(nullptr);
    });

    commands.addAsync("team.push", {{"all", ArgType::Boolean, Presence::Optional}}, [&services](Json args) -> asio::awaitable<Json> {
        auto& team = services.team(co_await asio::this_coro::executor);
        // Anything but a real boolean true means false, so a page that omits the argument or sends
        // null gets the ordinary push.
        const bool all = args.contains("all") && args.at("all").is_boolean() && args.at("all").get<bool>();
        const auto report = co_await team.push(all);
        // The counts are sent even when the push reports an error, so a page can show both what
        // went out and what still waits.
        Json json{{"sent", report.sent}, {"waiting", report.waiting}};
        if (report.error) json["error"] = *report.error;
        co_return json;
    });

    // The history row's mark "Nicht teilen"; the history's pages list their rows again.
    commands.addAsync("team.setShared", {{"historyId", ArgType::String}, {"share", ArgType::Boolean}},
                      [&services](Json args) -> asio::awaitable<Json> {
                          auto& team = services.team(co_await asio::this_coro::executor);
                          const std::string id = args.at("historyId").get<std::string>();
                          // The page says whether to share but the service keeps the opposite
                          // mark: share=false becomes setNotShared(id, true). The mark is set
                          // before the notification, so that pages listing their rows again in
                          // response come after the change.
                          team.setNotShared(id, !args.at("share").get<bool>());
                          notifyHistoryChanged(services.events(), id);
                          co_return Json(nullptr);
                      });
}

} // namespace korrin::host
