// `korrin kb`: the knowledge base in the terminal, for users without a window and for checking
// it by hand.
//   stats [--json]                     the statistics of the knowledge base browser
//   list [--search TEXT] [--json]      the stored sessions, newest first (the browser's search rule)
//   show ID [--json]                   one session and its stored claims (a unique start of the id
//                                      will do, and so does the id the history keeps it under)
//   search TEXT [--limit N] [--min-similarity X] [--json]
//                                      the stored claims closest to the text, embedded with the
//                                      embedder a session would use
// It reads the knowledge files once and writes nothing.

#include "app/app_texts.h"
#include "app/commands.h"
#include "app/team_terminal.h"
#include "host/team_commands.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/paths.h"
#include "core/text.h"
#include "history/session_history.h"
#include "knowledge/embedding_provider.h"
#include "knowledge/knowledge_base.h"
#include "session/session_labels.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace korrin::app {
namespace {

using knowledge::KnowledgeBase;
using knowledge::KnowledgeClaim;
using knowledge::KnowledgeSession;
using knowledge::KnowledgeStats;

// The browser's labels, so that the terminal and the window say the same.
constexpr std::string_view kSessionsLabel = "Sessions";
constexpr std::string_view kClaimsLabel = "Claims gesamt";
constexpr std::string_view kValidatedLabel = "Validiert";
// The percent sign comes from this text and the rate is inserted unscaled, so it must already be a
// percentage: 30 validated claims at a rate of 75 give "30 (75%)".
constexpr std::string_view kValidatedValue = "{validatedClaims} ({validationRate}%)";
constexpr std::string_view kAverageLabel = "Ø Score";
constexpr std::string_view kScoreValue = "{averageScore}/100";
constexpr std::string_view kTopHeading = "Top 5 Sessions nach Score";
constexpr std::string_view kAllHeading = "Alle Sessions ({totalSessions})";
constexpr std::string_view kTeamHeading = "Sessions des Teams ({totalSessions})";
constexpr std::string_view kNoneFound = "Keine Sessions gefunden.";
constexpr std::string_view kNoneStored = "Noch keine Sessions gespeichert.";
constexpr std::string_view kNotFound = "Session nicht gefunden.";
constexpr std::string_view kSessionScoreValue = "{finalScore}/100";
constexpr std::string_view kLabelled = "{label}: {value}";
constexpr std::string_view kScoreLabel = "Score";
constexpr std::string_view kEndedLabel = "Beendet";
constexpr std::string_view kClaimsCountLabel = "Claims";
constexpr std::string_view kDateLabel = "Datum";
constexpr std::string_view kAgentALabel = "Agent A";
constexpr std::string_view kAgentBLabel = "Agent B";
constexpr std::string_view kValidatedMark = "✓";

// One request for all the subcommands. `argument` holds the id for show and the text for search;
// `search` is the filter of list and has nothing to do with the search action.
struct KbRequest {
    std::string action;
    std::string argument;
    bool json = false;
    std::string search;
    // The initial values of `limit` and `minSimilarity` are the defaults of the command line: they
    // stay in force when the options are not given.
    std::size_t limit = 8;
    double minSimilarity = 0.62;
    bool team = false;
};

// Takes a plain number, so unlike the history's rows there is no form for a missing score.
std::string score(double value) { return fillTemplate(kSessionScoreValue, {{"{finalScore}", numberToString(value)}}); }

// A problem's width in a terminal row.
constexpr std::size_t kProblemColumns = 70;

// The one JSON form of a session, shared by stats, list and show; a renamed key changes the output
// of all three.
Json sessionJson(const KnowledgeSession& session) {
    return Json{{"id", session.id},
                {"problem", session.problem},
                {"startedAt", session.startedAt},
                {"finalScore", session.finalScore},
                {"terminationReason", session.terminationReason},
                {"claimCount", session.claimCount},
                {"profileA", session.profileA},
                {"profileB", session.profileB}};
}

// A stored claim without its vector: hundreds of numbers say nothing in a terminal.
Json claimJson(const KnowledgeClaim& claim) {
    // The length stands in for the vector, which still lets a reader check that the claims have
    // embeddings of the same size.
    return Json{{"id", claim.id},
                {"text", claim.text},
                {"agent", claim.agent},
                {"sessionId", claim.sessionId},
                {"sessionProblem", claim.sessionProblem},
                {"embeddingLength", claim.embedding.size()},
                {"timestamp", claim.timestamp},
                {"teacherScore", claim.teacherScore},
                {"validated", claim.validated}};
}

// Starting from an explicit array keeps the result an array when there are no sessions.
Json sessionsJson(const std::vector<KnowledgeSession>& sessions) {
    Json list = Json::array();
    for (const auto& session : sessions) list.push_back(sessionJson(session));
    return list;
}

// The rank is given for the top list alone; list and the candidates of findSession pass nullopt
// and get the row without a number.
void printRow(std::ostream& out, const KnowledgeSession& session, std::optional<std::size_t> rank) {
    if (rank) out << '#' << *rank << "  ";
    out << formatDateDe(session.startedAt) << "  " << score(session.finalScore) << "  " << session.id << "  "
        << oneLine(session.problem, kProblemColumns) << '\n';
}

// Prints the figures getStats returns without computing any of its own. JSON carries the full
// session list too, while the text form shows just the top sessions.
int stats(KnowledgeBase& base, const KbRequest& request, std::ostream& out) {
    const KnowledgeStats stats = base.getStats();
    if (request.json) {
        out << toJsonText(Json{{"totalSessions", stats.totalSessions},
                               {"totalClaims", stats.totalClaims},
                               {"validatedClaims", stats.validatedClaims},
                               {"validationRate", stats.validationRate},
                               {"averageScore", stats.averageScore},
                               {"sessions", sessionsJson(stats.sessions)},
                               {"topSessions", sessionsJson(stats.topSessions)},
                               {"isLoaded", stats.isLoaded}})
            << '\n';
        return 0;
    }
    const std::string validated =
        fillTemplate(kValidatedValue, {{"{validatedClaims}", std::to_string(stats.validatedClaims)},
                                       {"{validationRate}", numberToString(stats.validationRate)}});
    out << kSessionsLabel << ": " << stats.totalSessions << '\n'
        << kClaimsLabel << ": " << stats.totalClaims << '\n'
        << kValidatedLabel << ": " << validated << '\n'
        << kAverageLabel << ": " << fillTemplate(kScoreValue, {{"{averageScore}", numberToString(stats.averageScore)}})
        << '\n';
    // Without top sessions the heading is left out as well, so an empty knowledge base prints the
    // four figures alone.
    if (!stats.topSessions.empty()) {
        out << '\n' << kTopHeading << '\n';
        // The index starts at 0 and the rank at 1, so the first row reads "#1".
        for (std::size_t i = 0; i < stats.topSessions.size(); ++i) printRow(out, stats.topSessions[i], i + 1);
    }
    return 0;
}

// Filters the sessions from getStats and keeps the heading in the text form even when no row
// follows.
int list(KnowledgeBase& base, const KbRequest& request, std::ostream& out) {
    const KnowledgeStats stats = base.getStats();
    const std::string& search = request.search;
    // The browser's search rule.
    const auto sessions = knowledge::sessionsMatching(stats.sessions, search);
    if (request.json) {
        out << toJsonText(sessionsJson(sessions)) << '\n';
        return 0;
    }
    // Counts all the stored sessions, not the matches: with 40 stored and 3 found, the heading
    // says 40 and three rows follow.
    out << fillTemplate(kAllHeading, {{"{totalSessions}", std::to_string(stats.totalSessions)}}) << '\n';
    // Tells an empty store from a search that matched nothing; the heading has been printed in
    // both cases.
    if (sessions.empty()) out << (search.empty() ? kNoneStored : kNoneFound) << '\n';
    for (const auto& session : sessions) printRow(out, session, std::nullopt);
    return 0;
}

// The session with this id, else the one session whose id starts with it. Several candidates are
// listed on err; none is "not found".
const KnowledgeSession* findSession(const std::vector<KnowledgeSession>& sessions, const std::string& id,
                                    std::ostream& err) {
    // Holds pointers into `sessions`, and the result is one of them, so the caller must keep that
    // vector alive and unchanged while it uses the session.
    std::vector<const KnowledgeSession*> candidates;
    for (const auto& session : sessions) {
        // A complete id returns at once, even if prefix matches were collected before it: with
        // "ab1" ahead of "ab" in the list, typing "ab" gives the second.
        if (session.id == id) return &session;
        // The empty test keeps an empty id from matching each session, as every string starts with
        // the empty string.
        if (!id.empty() && session.id.starts_with(id)) candidates.push_back(&session);
    }
    if (candidates.size() == 1) return candidates[0];
    if (candidates.empty()) {
        err << kNotFound << '\n';
        return nullptr;
    }
    // More than one match yields no session: the count and the candidates go to err, and the null
    // result makes show fail.
    err << ambiguousKnowledgeIdMessage(id, candidates.size()) << '\n';
    for (const auto* candidate : candidates) printRow(err, *candidate, std::nullopt);
    return nullptr;
}

// The knowledge-base id of the session the history keeps under this id (the id the window, the
// history and `korrin ask` show); the id itself when there is none.
std::string knowledgeIdOf(const std::vector<KnowledgeSession>& sessions, const std::string& id) {
    // An id the knowledge base knows is settled here, so the history is not opened for it and
    // can't redirect it to another session.
    for (const auto& session : sessions)
        if (session.id == id) return id;
    // Looks for the storage before opening it: without a history there is nothing to translate.
    // The overload with an error code does not throw and returns false on failure, so a path that
    // can't be checked is treated like a missing one.
    const auto storage = appStoragePath();
    std::error_code error;
    if (!std::filesystem::exists(storage, error)) return id;
    try {
        auto history = history::SessionHistory::open(storage);
        // Both conditions matter: an entry may exist without a knowledge-base id, and then the
        // typed id is returned below.
        if (auto entry = history->entry(id); entry && entry->knowledgeId) return *entry->knowledgeId;
    } catch (const Error&) {
        // No history to ask: the id stands for itself.
    }
    // A typed prefix that the history doesn't know as an id comes through here unchanged;
    // findSession then matches it as a prefix.
    return id;
}

// The typed id is first translated from the history's id if need be, then looked up among the
// sessions, and the claims are fetched by the full id found.
int show(KnowledgeBase& base, const KbRequest& request, std::ostream& out, std::ostream& err) {
    const KnowledgeStats stats = base.getStats();
    // `session` points into stats.sessions, so `stats` must live to the end of this function;
    // passing a temporary from getStats would leave it dangling.
    const KnowledgeSession* session = findSession(stats.sessions, knowledgeIdOf(stats.sessions, request.argument), err);
    // No message is needed here, as findSession has already written one to err.
    if (!session) return 1;
    const auto claims = base.getSessionClaims(session->id);
    if (request.json) {
        Json list = Json::array();
        for (const auto& claim : claims) list.push_back(claimJson(claim));
        out << toJsonText(Json{{"session", sessionJson(*session)}, {"claims", list}}) << '\n';
        return 0;
    }
    auto labelled = [&](std::string_view label, const std::string& value) {
        out << fillTemplate(kLabelled, {{"{label}", label}, {"{value}", value}}) << '\n';
    };
    out << session->problem << "\n\n";
    labelled(kScoreLabel, score(session->finalScore));
    labelled(kEndedLabel, session::terminationLabel(session->terminationReason));
    // This number is the count stored with the session, not the size of the claims list printed
    // below.
    labelled(kClaimsCountLabel, std::to_string(session->claimCount));
    labelled(kDateLabel, formatDateDe(session->startedAt));
    // A profile without a name gets no line, so that no label stands without a value.
    if (!session->profileA.empty()) labelled(kAgentALabel, session->profileA);
    if (!session->profileB.empty()) labelled(kAgentBLabel, session->profileB);
    out << '\n';
    for (const auto& claim : claims) {
        // Any agent other than "constructor" is shown as B. The mark with its space and the two
        // spaces of the other case take the same width, which keeps the claim texts aligned.
        out << (claim.agent == "constructor" ? "A" : "B") << (claim.validated ? " " + std::string(kValidatedMark) : "  ")
            << "  " << oneLine(claim.text, 200) << '\n';
    }
    return 0;
}

// Turns the text into a vector, then asks the base for the claims nearest to it, at most `limit`
// of them and none below the least similarity. Similarities mean something only between vectors of
// the same embedding model.
int search(KnowledgeBase& base, const KbRequest& request, std::ostream& out) {
    knowledge::EmbeddingProvider embedder;
    // runSync waits for the asynchronous call and hands back its result, so the lambdas here and
    // below may capture locals by reference.
    const auto query = runSync<std::vector<double>>([&] { return embedder.embed(request.argument); });
    const auto hits = runSync<std::vector<knowledge::KnowledgeHit>>(
        [&] { return base.search(query, request.limit, request.minSimilarity); });
    if (request.json) {
        Json list = Json::array();
        // JSON keeps the similarity as computed; rounding is left to the text form.
        for (const auto& hit : hits) list.push_back(Json{{"similarity", hit.similarity}, {"claim", claimJson(hit.claim)}});
        out << toJsonText(list) << '\n';
        return 0;
    }
    for (const auto& hit : hits) {
        // A cosine similarity lies between -1 and 1, so the longest text is "-1.000", well within
        // the buffer. 0.8716 prints as "0.872".
        char similarity[16];
        std::snprintf(similarity, sizeof similarity, "%.3f", hit.similarity);
        out << similarity << "  " << (hit.claim.validated ? std::string(kValidatedMark) : " ") << "  "
            << (hit.claim.agent == "constructor" ? "A" : "B") << "  " << oneLine(hit.claim.text, 200) << "\n"
            << "        " << hit.claim.sessionId << "  " << oneLine(hit.claim.sessionProblem, kProblemColumns) << '\n';
    }
    // Names the threshold, so the user can see that a lower --min-similarity may still bring hits.
    if (hits.empty()) out << noClaimReachesMessage(numberToString(request.minSimilarity)) << '\n';
    return 0;
}

// The team's sessions, mine included, as the team's server has them.
int listTeam(const KbRequest& request, std::ostream& out) {
    // Unlike the team list of `korrin history`, this one keeps sessions that have no transcript.
    const auto sessions = teamSessionsMatching(readTeamSessions(), request.search);
    if (request.json) {
        Json list = Json::array();
        for (const auto& session : sessions) list.push_back(host::teamSessionJson(session));
        out << toJsonText(list) << '\n';
        return 0;
    }
    // Here the number is that of the matches, while the heading of the local list counts all the
    // sessions.
    out << fillTemplate(kTeamHeading, {{"{totalSessions}", std::to_string(sessions.size())}}) << '\n';
    if (sessions.empty()) out << (request.search.empty() ? kNoneStored : kNoneFound) << '\n';
    for (const auto& session : sessions) printTeamRow(out, session);
    return 0;
}

// Damaged knowledge files are reported while they are read, as warnings the terminal shows.
int runKbCommand(const KbRequest& request, std::ostream& out, std::ostream& err) {
    try {
        // Comes before the knowledge base is set up, so the team list neither reads the local
        // files nor fails because of them.
        if (request.action == "list" && request.team) return listTeam(request, out);
        KnowledgeBase base(paths::appDataDir());
        // Has to finish before the actions below, which query the base directly; a failure ends in
        // the catch block with status 1.
        runSync([&] { return base.init(); });
        if (request.action == "stats") return stats(base, request, out);
        if (request.action == "list") return list(base, request, out);
        if (request.action == "show") return show(base, request, out, err);
        if (request.action == "search") return search(base, request, out);
        // Reached when no subcommand was given, since the parser permits that; 2 marks wrong
        // usage, 1 a failure.
        err << kKbUsage << '\n';
        return 2;
    } catch (const std::exception& e) {
        err << "kb: " << e.what() << '\n';
        return 1;
    }
}

} // namespace

// Sets up the parsing alone: a subcommand's callback notes the action, and the function stored in
// `selected` does the work when the caller invokes it.
void addKbCommand(CLI::App& app, SelectedCommand& selected) {
    // Shared by the bindings and callbacks, which are used after this function has returned.
    auto request = std::make_shared<KbRequest>();
    auto* kb = app.add_subcommand("kb", "Look into the knowledge base of finished sessions");
    kb->require_subcommand(0, 1);
    auto* statsCommand = kb->add_subcommand("stats", "Print the statistics: sessions, claims, validation, scores");
    statsCommand->add_flag("--json", request->json, "Print the statistics as JSON");
    statsCommand->callback([request] { request->action = "stats"; });
    auto* listCommand = kb->add_subcommand("list", "List the stored sessions, newest first");
    listCommand->add_option("--search", request->search, "Only sessions whose problem contains this text");
    listCommand->add_flag("--json", request->json, "Print the sessions as JSON");
    listCommand->add_flag("--team", request->team, "The team store's sessions (yours included) instead of the local ones");
    listCommand->callback([request] { request->action = "list"; });
    auto* showCommand = kb->add_subcommand("show", "Print one stored session and its claims");
    showCommand->add_option("id", request->argument, "Session id or a start of it that only one id has (see `korrin kb list`), or the id `korrin history` shows")
        ->required();
    showCommand->add_flag("--json", request->json, "Print the session and its claims as JSON");
    showCommand->callback([request] { request->action = "show"; });
    auto* searchCommand = kb->add_subcommand("search", "Find the stored claims closest to a text");
    searchCommand->add_option("text", request->argument, "The text to look for")->required();
    // The check rejects 0 and negative numbers during parsing, before they could reach the
    // unsigned `limit`.
    searchCommand->add_option("--limit", request->limit, "Most hits to print")->check(CLI::Range(1, 1000000));
    // The bounds are those of a cosine, and -1 lets claims of any similarity through.
    searchCommand->add_option("--min-similarity", request->minSimilarity, "Least cosine similarity of a hit")
        ->check(CLI::Range(-1.0, 1.0));
    searchCommand->add_flag("--json", request->json, "Print the hits as JSON");
    searchCommand->callback([request] { request->action = "search"; });

    // Runs after the callback of the chosen subcommand, so the action is known. The reference to
    // `selected` must stay valid until parsing ends, while the stored function keeps its own share
    // of the request.
    kb->final_callback([request, &selected] {
        selected = [request] { return runKbCommand(*request, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
