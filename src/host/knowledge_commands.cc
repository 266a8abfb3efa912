#include "host/knowledge_commands.h"

#include "host/command_registry.h"
#include "host/core_services.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_files.h"

#include <algorithm>

namespace korrin::host {
namespace {

using knowledge::KnowledgeClaim;
using knowledge::KnowledgeSession;

Json sessionsJson(const std::vector<KnowledgeSession>& sessions) {
    Json list = Json::array();
    for (const auto& session : sessions) list.push_back(knowledge::sessionEntryJson(session));
    return list;
}

// A stored claim as the browser draws it: without its vector (hundreds of numbers) and without
// the session's problem, which the session record already carries.
Json claimJson(const KnowledgeClaim& claim) {
    Json json = Json::object();
    json["id"] = claim.id;
    json["text"] = claim.text;
    json["agent"] = claim.agent;
    json["sessionId"] = claim.sessionId;
    json["timestamp"] = claim.timestamp;
    json["teacherScore"] = claim.teacherScore;
    json["validated"] = claim.validated;
    return json;
}

Json statsJson(const knowledge::KnowledgeStats& stats) {
    Json json = Json::object();
    json["totalSessions"] = stats.totalSessions;
    json["totalClaims"] = stats.totalClaims;
    json["validatedClaims"] = stats.validatedClaims;
    json["validationRate"] = stats.validationRate;
    json["averageScore"] = stats.averageScore;
    json["sessions"] = sessionsJson(stats.sessions);
    json["topSessions"] = sessionsJson(stats.topSessions);
    json["isLoaded"] = stats.isLoaded;
    return json;
}

} // namespace

void registerKnowledgeCommands(CommandRegistry& commands, CoreServices& services) {
    // Another process (`korrin ask`, a second window) may have stored sessions since the index
    // was last read, so every command takes them in first.

    // Each command holds the knowledge base while it waits: at exit the services may go first.

    // Answers once the load has finished, also one that a session start or an earlier page began.
    commands.addAsync("knowledge.init", {}, [&services](Json) -> asio::awaitable<Json> {
        auto base = services.knowledgeBase();
        co_await base->refresh();
        co_await base->init();
        co_await base->loadEnded();
        co_return Json(nullptr);
    });

    // With a search text, `sessions` holds only the matching ones; the numbers and the five best
    // stay those of the whole knowledge base.
    commands.addAsync("knowledge.stats", {{"search", ArgType::String, Presence::Optional}},
                      [&services](Json args) -> asio::awaitable<Json> {
                          auto base = services.knowledgeBase();
                          co_await base->refresh();
                          auto stats = base->getStats();
                          if (args.contains("search") && args.at("search").is_string())
                              stats.sessions = knowledge::sessionsMatching(std::move(stats.sessions),
                                                                           args.at("search").get<std::string>());
                          co_return statsJson(stats);
                      });

    // The session as the statistics list it (none when it is no longer there) and its claims.
    commands.addAsync("knowledge.session", {{"id", ArgType::String}}, [&services](Json args) -> asio::awaitable<Json> {
        auto base = services.knowledgeBase();
        co_await base->refresh();
        const std::string id = args.at("id").get<std::string>();
        const auto sessions = base->getStats().sessions;
        const auto found = std::find_if(sessions.begin(), sessions.end(),
                                        [&](const KnowledgeSession& session) { return session.id == id; });
        Json json = Json::object();
        json["session"] = found == sessions.end() ? Json(nullptr) : knowledge::sessionEntryJson(*found);
        Json claims = Json::array();
        if (found != sessions.end())
            for (const auto& claim : base->getSessionClaims(id)) claims.push_back(claimJson(claim));
        json["claims"] = std::move(claims);
        co_return json;
    });
}

} // namespace korrin::host
