#include "host/knowledge_commands.h"

#include "host/command_registry.h"
#include "host/core_services.h"
#include "knowledge/knowledge_base.h"
#include "knowledge/knowledge_files.h"
#include "team/team_service.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <unordered_set>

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
// the session's problem, which the session record already carries. A stored claim or one of a
// mirror's block: their members have the same names.
template <class Claim>
Json claimJson(const Claim& claim) {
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

// Which sessions the browser lists: "mine" the local knowledge base's, "team" the team store's,
// "all" both (a local session that is shared shows once, marked `shared`).
enum class Scope { Mine, Team, All };

Scope scopeOf(const Json& args, bool teamStoreSet) {
    const std::string scope = args.contains("scope") && args.at("scope").is_string() ? args.at("scope").get<std::string>() : "";
    if (!teamStoreSet || scope == "mine") return Scope::Mine;
    if (scope == "team") return Scope::Team;
    return Scope::All;
}

Json teamEntryJson(const team::TeamSession& session) {
    Json json = knowledge::sessionEntryJson(session.entry);
    json["author"] = session.author;
    json["displayName"] = session.displayName;
    json["team"] = true;
    return json;
}

// The list for the scope, newest first; the search filters local and team sessions alike.
Json scopedSessions(Scope scope, std::vector<KnowledgeSession> local, const team::MirrorSnapshot* mirror,
                    const std::optional<std::string>& search) {
    std::vector<team::TeamSession> shared = mirror ? mirror->sessions : std::vector<team::TeamSession>{};
    if (search) {
        std::vector<KnowledgeSession> entries;
        for (const auto& session : shared) entries.push_back(session.entry);
        entries = knowledge::sessionsMatching(std::move(entries), *search);
        std::unordered_set<std::string> kept;
        for (const auto& entry : entries) kept.insert(entry.id);
        std::erase_if(shared, [&](const team::TeamSession& session) { return !kept.contains(session.entry.id); });
    }
    std::vector<std::pair<std::int64_t, Json>> listed;
    std::unordered_set<std::string> sharedIds;
    for (const auto& session : shared) sharedIds.insert(session.entry.id);
    std::unordered_set<std::string> localIds;
    if (scope != Scope::Team)
        for (const auto& session : local) {
            localIds.insert(session.id);
            Json json = knowledge::sessionEntryJson(session);
            if (sharedIds.contains(session.id)) json["shared"] = true;
            listed.emplace_back(session.startedAt, std::move(json));
        }
    if (scope != Scope::Mine)
        for (const auto& session : shared)
            if (!localIds.contains(session.entry.id)) listed.emplace_back(session.entry.startedAt, teamEntryJson(session));
    std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json list = Json::array();
    for (auto& [startedAt, json] : listed) list.push_back(std::move(json));
    return list;
}

// A team session's claims from the mirror's block of it.
Json mirrorClaimsJson(const team::MirrorSnapshot& mirror, const std::string& id) {
    Json claims = Json::array();
    for (std::size_t b = 0; b < mirror.blocks.size() && b < mirror.blockSessions.size(); ++b) {
        if (mirror.blockSessions[b] != id) continue;
        const auto& block = *mirror.blocks[b];
        for (std::size_t i = 0; i < block.size(); ++i) {
            claims.push_back(claimJson(block.entry(i)));
        }
    }
    return claims;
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
    // With a team store set, `scope` ("all" unless given) chooses whose sessions are listed.
    commands.addAsync("knowledge.stats",
                      {{"search", ArgType::String, Presence::Optional}, {"scope", ArgType::String, Presence::Optional}},
                      [&services](Json args) -> asio::awaitable<Json> {
                          auto base = services.knowledgeBase();
                          co_await base->refresh();
                          auto stats = base->getStats();
                          std::optional<std::string> search;
                          if (args.contains("search") && args.at("search").is_string()) search = args.at("search").get<std::string>();
                          if (search) stats.sessions = knowledge::sessionsMatching(std::move(stats.sessions), *search);
                          if (!services.teamStoreSet()) co_return statsJson(stats);
                          auto mirror = services.team(co_await asio::this_coro::executor).mirror();
                          Json json = statsJson(stats);
                          json["sessions"] = scopedSessions(scopeOf(args, true), std::move(stats.sessions), mirror.get(), search);
                          co_return json;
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
        // A colleague's session is only in the mirror of the team store.
        if (found == sessions.end() && services.teamStoreSet()) {
            auto mirror = services.team(co_await asio::this_coro::executor).mirror();
            const auto* shared = mirror ? &mirror->sessions : nullptr;
            if (shared) {
                const auto team = std::find_if(shared->begin(), shared->end(),
                                               [&](const team::TeamSession& session) { return session.entry.id == id; });
                if (team != shared->end()) {
                    json["session"] = teamEntryJson(*team);
                    json["claims"] = mirrorClaimsJson(*mirror, id);
                }
            }
        }
        co_return json;
    });
}

} // namespace korrin::host
