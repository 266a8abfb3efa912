// `korrin history`: the stored sessions in the terminal, for users without a window and for
// scripts.
//   list [--search TEXT] [--json]      the stored sessions, newest first
//   show ID [--json]                   one session: its state and its whole transcript
//   export ID [--output FILE]          the transcript as a Markdown file (FILE "-": standard output)
//   delete ID [--json]                 deletes the stored session
// An ID may be given by a start that only one stored id has, or as the session's id in the
// knowledge base (`korrin kb`).

#include "app/commands.h"
#include "app/team_terminal.h"
#include "host/team_commands.h"

#include "core/core_texts.h"
#include "core/durable_file.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "history/session_history.h"
#include "history/transcript.h"
#include "host/history_commands.h"
#include "session/session_labels.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace korrin::app {
namespace {

using history::HistoryEntry;
using history::SessionHistory;

// The status for a session not found, a failed export and a caught exception; an unknown action
// returns 2 instead, so scripts can tell misuse from failure.
constexpr int kExitFailure = 1;

// The names in braces are the keys that the fillTemplate calls below pass, braces included, so a
// placeholder must be renamed in both places.
constexpr std::string_view kHeading = "Verlauf ({count} Sessions)";
constexpr std::string_view kTeamHeading = "Verlauf des Teams ({count} Sessions)";
constexpr std::string_view kNoneStored = "Noch keine Sessions im Verlauf.";
constexpr std::string_view kNoneFound = "Keine Sessions gefunden.";
constexpr std::string_view kNotFound = "Session nicht gefunden: {id}";
constexpr std::string_view kAmbiguous = "\"{id}\" ist der Anfang von {count} Session-IDs; bitte mehr davon angeben:";
constexpr std::string_view kScoreValue = "{score}/100";
constexpr std::string_view kNoScore = "–";
constexpr std::string_view kErrorLabel = "Fehler";
constexpr std::string_view kRunningLabel = "Läuft";
constexpr std::string_view kInterruptedLabel = "Unterbrochen";
constexpr std::string_view kResumableMark = " (fortsetzbar)";
constexpr std::string_view kLabelled = "{label}: {value}";
constexpr std::string_view kStatusLabel = "Status";
constexpr std::string_view kScoreLabel = "Score";
constexpr std::string_view kDateLabel = "Datum";
constexpr std::string_view kSavedLabel = "Gespeichert";
constexpr std::string_view kErrorMessageLabel = "Fehlermeldung";
constexpr std::string_view kResumeHint = "Fortsetzen: korrin ask --resume {id}";
constexpr std::string_view kExported = "Exportiert nach {file}";
constexpr std::string_view kDeleted = "Session {id} gelöscht.";
constexpr std::string_view kCannotExport = "Der Export nach {file} ist fehlgeschlagen: {reason}";

// One request serves all the subcommands: the parser fills the fields and each subcommand's
// callback sets the action. `id` belongs to show, export and delete, `search` and `team` to list,
// `output` to export. An empty action means that `korrin history` was called without a subcommand.
struct HistoryRequest {
    std::string action;
    std::string id;
    std::string search;
    std::string output;
    bool json = false;
    bool team = false;
};

// A problem's width in a terminal row.
constexpr std::size_t kProblemColumns = 70;

// A missing score becomes a dash, so that a session without a result is not mistaken for one that
// scored 0.
std::string scoreText(const HistoryEntry& entry) {
    if (!entry.finalScore) return std::string(kNoScore);
    return fillTemplate(kScoreValue, {{"{score}", numberToString(*entry.finalScore)}});
}

// How the session ended or stands, as the window names it.
std::string stateLabel(const HistoryEntry& entry) {
    // The order of the tests decides the label: unreadable comes first, then a live run, then the
    // stored status, and the termination reason serves only when none of these applies.
    std::string label;
    // An unreadable entry returns here, so it never gets the resumable mark and its other fields
    // are not consulted.
    if (!entry.readable) return std::string(history::kUnreadableLabel);
    // `entry.running` is tested before the stored status because the two can disagree: a status of
    // running without that flag is shown as interrupted, not as running.
    if (entry.running) label = kRunningLabel;
    else if (entry.status == session::SessionStatus::error) label = kErrorLabel;
    else if (entry.status == session::SessionStatus::running) label = kInterruptedLabel;
    else label = session::terminationLabel(entry.terminationReason);
    // The mark is added to whichever label was chosen, for example "Unterbrochen (fortsetzbar)".
    if (entry.resumable) label += kResumableMark;
    return label;
}

// Prints the id in full, because findEntry also uses these rows on err to show the ids among which
// the user must choose.
void printRow(std::ostream& out, const HistoryEntry& entry) {
    out << formatDateTimeDe(entry.startedAt) << "  " << scoreText(entry) << "  " << stateLabel(entry) << "  " << entry.id
        << "  " << oneLine(entry.problem, kProblemColumns) << '\n';
}

// The entry with this id or this knowledge-base id, else the one entry whose id starts with it. Several candidates are
// listed on err; none is "not found".
std::optional<HistoryEntry> findEntry(SessionHistory& history, const std::string& id, std::ostream& err) {
    // A complete id wins before any prefix is tried. With "ab" and "abc" stored, typing "ab" finds
    // the first; otherwise its own longer neighbour would make it ambiguous and it could never be
    // selected.
    if (auto exact = history.entry(id)) return exact;
    // The id `korrin kb` shows for the same session.
    if (auto own = history.resolveId(id))
        if (auto entry = history.entry(*own)) return entry;
    // All the matches are collected instead of stopping at the first, since a second one must turn
    // the lookup into an error.
    std::vector<HistoryEntry> candidates;
    // Every string starts with the empty string, so without the empty test an empty id would match
    // each entry, and with a single stored session `delete ""` would remove it.
    for (auto& entry : history.list())
        if (!id.empty() && entry.id.starts_with(id)) candidates.push_back(std::move(entry));
    // The explicit move is needed because an element of a vector is an lvalue and would be copied
    // otherwise.
    if (candidates.size() == 1) return std::move(candidates[0]);
    if (candidates.empty()) {
        err << fillTemplate(kNotFound, {{"{id}", id}}) << '\n';
        return std::nullopt;
    }
    // Two or more matches choose nothing: typing "a" with "a1" and "a2" stored reports a count of
    // 2, lists both rows and returns no entry, so show, export and delete stop.
    err << fillTemplate(kAmbiguous, {{"{id}", id}, {"{count}", std::to_string(candidates.size())}}) << '\n';
    for (const auto& candidate : candidates) printRow(err, candidate);
    return std::nullopt;
}

// Prints the entries in the order history.list returns them, either as one JSON array or as a
// heading with one row per entry.
int list(SessionHistory& history, const HistoryRequest& request, std::ostream& out) {
    const auto entries = history.list(request.search);
    // JSON output is decided before the empty test, so a script gets an empty array and not a
    // German sentence when nothing matches.
    if (request.json) {
        Json list = Json::array();
        for (const auto& entry : entries) list.push_back(host::historyEntryJson(entry));
        out << toJsonText(list) << '\n';
        return 0;
    }
    if (entries.empty()) {
        // A search of nothing but spaces counts as no search when the message is chosen; the text
        // itself went to history.list untrimmed.
        out << (trim(request.search).empty() ? kNoneStored : kNoneFound) << '\n';
        return 0;
    }
    // The count is that of the entries left after the search, not of everything stored.
    out << fillTemplate(kHeading, {{"{count}", std::to_string(entries.size())}}) << '\n';
    for (const auto& entry : entries) printRow(out, entry);
    return 0;
}

// Works in two steps: findEntry turns the typed id into one entry, then load fetches the full
// record. The state lines come from the entry, the transcript from the record.
int show(SessionHistory& history, const HistoryRequest& request, std::ostream& out, std::ostream& err) {
    const auto entry = findEntry(history, request.id, err);
    if (!entry) return kExitFailure;
    // Loads by the entry's own id, since request.id may be just a prefix or the knowledge-base id.
    const auto stored = history.load(entry->id);
    // Finding an entry does not guarantee a record, so an empty result from load is reported in
    // the same words as an unknown id.
    if (!stored) {
        err << fillTemplate(kNotFound, {{"{id}", request.id}}) << '\n';
        return kExitFailure;
    }
    if (request.json) {
        Json json = Json::object();
        json["entry"] = host::historyEntryJson(*entry);
        json["session"] = stored->session.toJson();
        // The key is present even without a checkpoint, with null as its value, so readers of the
        // JSON need not test for a missing key.
        json["checkpoint"] = stored->checkpoint ? engine::checkpointToJson(*stored->checkpoint) : Json(nullptr);
        out << toJsonText(json) << '\n';
        return 0;
    }
    auto labelled = [&](std::string_view label, const std::string& value) {
        out << fillTemplate(kLabelled, {{"{label}", label}, {"{value}", value}}) << '\n';
    };
    labelled(kStatusLabel, stateLabel(*entry));
    labelled(kScoreLabel, scoreText(*entry));
    labelled(kDateLabel, formatDateTimeDe(entry->startedAt));
    labelled(kSavedLabel, formatDateTimeDe(entry->updatedAt));
    if (entry->errorMessage) labelled(kErrorMessageLabel, *entry->errorMessage);
    // Names the full id, so the printed command works even if the user typed a prefix.
    if (entry->resumable) out << fillTemplate(kResumeHint, {{"{id}", entry->id}}) << '\n';
    out << '\n' << history::transcriptMarkdown(stored->session);
    return 0;
}

// Finds and loads the session as show does, then sends the same Markdown either to standard output
// or to a file.
int exportTranscript(SessionHistory& history, const HistoryRequest& request, std::ostream& out, std::ostream& err) {
    const auto entry = findEntry(history, request.id, err);
    if (!entry) return kExitFailure;
    const auto stored = history.load(entry->id);
    if (!stored) {
        err << fillTemplate(kNotFound, {{"{id}", request.id}}) << '\n';
        return kExitFailure;
    }
    const std::string markdown = history::transcriptMarkdown(stored->session);
    // With "-" nothing but the transcript goes to out, without the closing message, so that the
    // output can be piped or redirected as it is.
    if (request.output == "-") {
        out << markdown;
        return 0;
    }
    // Without --output the name is derived from the problem; as a relative path it is resolved
    // against the current folder.
    const std::filesystem::path file =
        std::filesystem::path(request.output.empty() ? history::transcriptFileName(stored->session.problem) : request.output);
    // Only a failed write is handled here, because its message needs the file name; other
    // exceptions reach runHistoryCommand.
    try {
        writeFileDurably(file, markdown);
    } catch (const FileWriteError& e) {
        // The line names the file already; the reason alone follows.
        err << fillTemplate(kCannotExport, {{"{file}", file.string()}, {"{reason}", systemErrorReason(e.code())}}) << '\n';
        return kExitFailure;
    }
    out << fillTemplate(kExported, {{"{file}", file.string()}}) << '\n';
    return 0;
}

// Accepts a prefix like the other actions, which is why findEntry must refuse an ambiguous one:
// nothing is deleted unless exactly one entry is meant.
int remove(SessionHistory& history, const HistoryRequest& request, std::ostream& out, std::ostream& err) {
    const auto entry = findEntry(history, request.id, err);
    if (!entry) return kExitFailure;
    // `entry` is a value of its own and not a reference into the history, so its id can still be
    // printed after the removal.
    history.remove(entry->id);
    if (request.json) out << toJsonText(Json{{"deleted", entry->id}}) << '\n';
    else out << fillTemplate(kDeleted, {{"{id}", entry->id}}) << '\n';
    return 0;
}

// The finished sessions the team shared with their transcripts, mine included.
int listTeam(const HistoryRequest& request, std::ostream& out) {
    // The search is applied first and the transcript filter second; the heading, the rows and the
    // JSON all show what both have left.
    auto sessions = teamSessionsMatching(readTeamSessions(), request.search);
    // Removes in place the sessions that have no transcript, so `sessions` cannot be const here.
    std::erase_if(sessions, [](const team::TeamSession& session) { return !session.hasTranscript; });
    if (request.json) {
        Json list = Json::array();
        for (const auto& session : sessions) list.push_back(host::teamSessionJson(session));
        out << toJsonText(list) << '\n';
        return 0;
    }
    // This also covers a team whose sessions all lack a transcript: without a search it gets the
    // message for an empty history.
    if (sessions.empty()) {
        out << (trim(request.search).empty() ? kNoneStored : kNoneFound) << '\n';
        return 0;
    }
    out << fillTemplate(kTeamHeading, {{"{count}", std::to_string(sessions.size())}}) << '\n';
    for (const auto& session : sessions) printTeamRow(out, session);
    return 0;
}

// Maps the action to its function and turns each outcome into an exit status. Results go to out,
// and messages about failures go to err.
int runHistoryCommand(const HistoryRequest& request, std::ostream& out, std::ostream& err) {
    try {
        // Must stay ahead of SessionHistory::open: the team list does not use the local history,
        // so a failure to open that must not prevent it.
        if (request.action == "list" && request.team) return listTeam(request, out);
        auto history = SessionHistory::open();
        if (request.action == "list") return list(*history, request, out);
        if (request.action == "show") return show(*history, request, out, err);
        if (request.action == "export") return exportTranscript(*history, request, out, err);
        if (request.action == "delete") return remove(*history, request, out, err);
        // Also reached by a bare `korrin history`, whose action is empty; the history has been
        // opened by then, so a failure to open it is reported first, with status 1.
        err << "history: unbekannter Befehl; siehe `korrin history --help`\n";
        return 2;
    } catch (const std::exception& e) {
        // The last stop for exceptions derived from std::exception: the user sees one line, and
        // the caller gets a status instead of the exception.
        err << "history: " << e.what() << '\n';
        return kExitFailure;
    }
}

} // namespace

// Only declares the options and records what was typed; the work starts when the caller invokes
// the function left in `selected`.
void addHistoryCommand(CLI::App& app, SelectedCommand& selected) {
    // Shared ownership, because the option bindings and callbacks use the request after this
    // function has returned.
    auto request = std::make_shared<HistoryRequest>();
    auto* history = app.add_subcommand("history", "List, show, export and delete the stored sessions");
    // None or one subcommand is allowed. Since two can't be combined, they can share the fields of
    // one request without overwriting each other.
    history->require_subcommand(0, 1);
    auto* listCommand = history->add_subcommand("list", "List the stored sessions, newest first");
    listCommand->add_option("--search", request->search, "Only sessions whose problem contains this text");
    listCommand->add_flag("--json", request->json, "Print the sessions as JSON");
    listCommand->add_flag("--team", request->team, "The finished sessions your team shared (yours included)");
    listCommand->callback([request] { request->action = "list"; });
    const std::string idHelp = "Session id or a start of it that only one id has (see `korrin history list`), or its id in the knowledge base";
    auto* showCommand = history->add_subcommand("show", "Print one stored session: its state and its transcript");
    showCommand->add_option("id", request->id, idHelp)->required();
    showCommand->add_flag("--json", request->json, "Print the session record and its checkpoint as JSON");
    showCommand->callback([request] { request->action = "show"; });
    auto* exportCommand = history->add_subcommand("export", "Write a stored session's transcript as Markdown");
    exportCommand->add_option("id", request->id, idHelp)->required();
    exportCommand->add_option("--output,-o", request->output,
                              "The file to write (\"-\": standard output); by default a name from the problem in the current folder");
    exportCommand->callback([request] { request->action = "export"; });
    auto* deleteCommand = history->add_subcommand("delete", "Delete a stored session");
    deleteCommand->add_option("id", request->id, idHelp)->required();
    deleteCommand->add_flag("--json", request->json, "Print the deleted id as JSON");
    deleteCommand->callback([request] { request->action = "delete"; });

    // The final callback of `history` runs after that of its subcommand, so the action is set by
    // then. `selected` is captured by reference and must outlive the parsing.
    history->final_callback([request, &selected] {
        // Captures the shared pointer by value, which keeps the request alive until the command
        // runs.
        selected = [request] { return runHistoryCommand(*request, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
