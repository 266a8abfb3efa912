// `korrin team`: the team store in the terminal.
//   init                               creates or migrates the tables on the team's server
//   status [--json]                    server, schema, what is shared, uploads waiting, the mirror
//   push [--all]                       sends the uploads that wait (with --all: every local session)
//   delete ID                          deletes one's own shared session for every member
// The settings say where the server is (teamStore.url); the password comes from the keyring
// (`korrin config set-key team`), KORRIN_TEAM_PASSWORD, or libpq's own conventions.

#include "app/commands.h"
#include "app/team_terminal.h"

#include "core/credential_store.h"
#include "core/engine_loop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/paths.h"
#include "core/text.h"
#include "history/session_history.h"
#include "host/team_commands.h"
#include "knowledge/knowledge_base.h"
#include "settings/settings_store.h"
#include "team/pg_connection.h"
#include "team/team_address.h"
#include "team/team_schema.h"
#include "team/team_service.h"
#include "team/team_settings.h"
#include "team/team_texts.h"

#include <CLI/CLI.hpp>

#include <asio/this_coro.hpp>

#include <iostream>
#include <memory>
#include <string>
#include <unordered_set>

namespace korrin::app {
namespace {

// The status for whatever goes wrong once the command runs; wrong usage is caught earlier, by the
// parser, and ends with 2 in main.
constexpr int kExitFailure = 1;

// The names in braces are filled in by fillTemplate. Each must match, braces included, a key given
// at the place where the text is used, so a renamed placeholder has to be changed in both.
constexpr std::string_view kInitCreated = "Team-Datenbank eingerichtet (Schema-Version {version}).";
constexpr std::string_view kInitMigrated = "Team-Datenbank von Schema-Version {before} auf {after} gebracht.";
constexpr std::string_view kInitCurrent = "Team-Datenbank ist aktuell (Schema-Version {version}).";
constexpr std::string_view kServerLabel = "Server";
constexpr std::string_view kConnectedValue = "verbunden als {login}";
constexpr std::string_view kNotConnectedValue = "nicht verbunden";
constexpr std::string_view kEncryptedLabel = "Verschlüsselt";
constexpr std::string_view kSchemaLabel = "Schema-Version";
constexpr std::string_view kSharedLabel = "Geteilt";
constexpr std::string_view kSharedValue = "{sessions} Sessions ({mine} von mir), {claims} Claims";
constexpr std::string_view kWaitingLabel = "Warten auf Upload";
constexpr std::string_view kLastSyncLabel = "Letzter Abgleich";
constexpr std::string_view kMirrorLabel = "Lokale Kopie";
constexpr std::string_view kMirrorValue = "{sessions} Sessions, {claims} Claims, {megabytes} MB Vektoren";
constexpr std::string_view kYes = "ja";
constexpr std::string_view kNo = "nein";
constexpr std::string_view kNever = "–";
constexpr std::string_view kPushed = "{sent} Session(s) hochgeladen, {waiting} warten.";
constexpr std::string_view kDeleted = "Session {id} aus dem Team gelöscht.";

// CLI11 fills this while parsing and runTeamCommand reads it afterwards. The argument matters only
// to delete, json only to status and all only to push.
struct TeamRequest {
    std::string action;
    std::string argument;
    bool json = false;
    bool all = false;
};

// The team settings as stored, with the password looked up.
team::TeamSettings storedTeamSettings() {
    // The settings store works with the storage and the credential store opened here. Both are
    // declared before it, so they are destroyed after it.
    auto storage = openAppStorage();
    auto credentials = openCredentialStore();
    settings::SettingsStore store(storage.get(), *credentials);
    return team::teamSettingsFrom(store.config(), credentials.get());
}

// The figures held on the server are printed only when connected. The uploads waiting, the last
// sync and the mirror are printed either way, so the command is of use offline too.
void printStatus(const team::TeamStatus& status, std::ostream& out) {
    auto labelled = [&](std::string_view label, const std::string& value) { out << label << ": " << value << '\n'; };
    labelled(kServerLabel, status.server + " – " +
                               (status.connected ? fillTemplate(kConnectedValue, {{"{login}", status.login}})
                                                 : std::string(kNotConnectedValue)));
    if (status.error) out << *status.error << '\n';
    if (status.connected) {
        labelled(kEncryptedLabel, std::string(status.encrypted ? kYes : kNo));
        labelled(kSchemaLabel, std::to_string(status.schemaVersion));
        labelled(kSharedLabel, fillTemplate(kSharedValue, {{"{sessions}", std::to_string(status.sessionsShared)},
                                                           {"{mine}", std::to_string(status.mySessions)},
                                                           {"{claims}", std::to_string(status.claimsShared)}}));
    }
    labelled(kWaitingLabel, std::to_string(status.uploadsWaiting));
    // An empty or zero time means that no sync has happened yet, and the dash is printed in place
    // of a date.
    labelled(kLastSyncLabel, status.lastSync ? formatDateTimeDe(status.lastSync) : std::string(kNever));
    // The vectors' size is rounded in tenths of a megabyte: 12,340,000 bytes divided by 1e5 are
    // 123.4, which is rounded to 123 before the division by 10.
    labelled(kMirrorLabel,
             fillTemplate(kMirrorValue, {{"{sessions}", std::to_string(status.mirrorSessions)},
                                         {"{claims}", std::to_string(status.mirrorClaims)},
                                         {"{megabytes}", numberToString(roundHalfUp(status.mirrorBytes / 1e5) / 10)}}));
    if (status.warning) out << *status.warning << '\n';
}

// This talks to the server over a connection of its own, without the team service. It checks the
// settings itself because runTeamCommand calls it before its own check, and it leaves exceptions
// to that function's handler.
int init(std::ostream& out, std::ostream& err) {
    const auto settings = storedTeamSettings();
    if (!settings.configured()) {
        err << "team init: " << team::kNotConfigured << '\n';
        return kExitFailure;
    }
    auto connection = team::PgConnection::open(team::readTeamAddress(settings.url), settings.password);
    const auto result = team::initSchema(*connection);
    // Equal versions are tested first, as nothing was changed then. Otherwise a version of 0
    // before means there was no schema: 0 to 3 is reported as created, 2 to 3 as migrated, 3 to 3
    // as current.
    if (result.before == result.after)
        out << fillTemplate(kInitCurrent, {{"{version}", std::to_string(result.after)}}) << '\n';
    else if (result.before == 0)
        out << fillTemplate(kInitCreated, {{"{version}", std::to_string(result.after)}}) << '\n';
    else
        out << fillTemplate(kInitMigrated, {{"{before}", std::to_string(result.before)},
                                            {"{after}", std::to_string(result.after)}})
            << '\n';
    return 0;
}

// The other actions work through the service, as the window does, on this thread's own loop.
int withService(const TeamRequest& request, std::ostream& out, std::ostream& err) {
    auto knowledgeBase = std::make_shared<knowledge::KnowledgeBase>(paths::appDataDir());
    std::shared_ptr<history::SessionHistory> sessions;
    // The history is opened at the first call and kept for later ones. If opening fails with an
    // Error, the result is null and the next call tries again, so callers must test the pointer.
    auto history = [&]() -> std::shared_ptr<history::SessionHistory> {
        if (!sessions) {
            try {
                sessions = history::SessionHistory::open();
            } catch (const Error&) {
            }
        }
        return sessions;
    };
    const auto settings = storedTeamSettings();
    // The coroutine uses the locals above by reference. That holds because runSync hands back the
    // coroutine's result, so this function cannot return before the coroutine has ended. The value
    // given to co_return becomes the exit status.
    return runSync<int>([&]() -> asio::awaitable<int> {
        auto executor = co_await asio::this_coro::executor;
        // The service gets its settings through a function, which here returns the copy read
        // above, so the whole command works with one reading of them.
        team::TeamService service(executor, {knowledgeBase, history, appStoragePath(),
                                             [settings] { return settings; }, std::string()});
        if (request.action == "status") {
            try {
                // A failed sync must not end the command, since the state to be reported is then
                // the most interesting one. Syncing first also lets the status reflect what this
                // attempt changed.
                co_await service.sync();
            } catch (const std::exception&) {
                // The status says why.
            }
            const auto status = co_await service.status();
            if (request.json) out << toJsonText(host::teamStatusJson(status)) << '\n';
            else printStatus(status, out);
            // The status is printed in both cases, but without a connection the exit status is 1,
            // so a script can test for it.
            co_return status.connected ? 0 : kExitFailure;
        }
        if (request.action == "push") {
            const auto report = co_await service.push(request.all);
            out << fillTemplate(kPushed, {{"{sent}", std::to_string(report.sent)},
                                          {"{waiting}", std::to_string(report.waiting)}})
                << '\n';
            // The counts are printed before the error is looked at, so a push that stopped partway
            // still tells how many sessions were sent and how many wait.
            if (report.error) {
                err << "team push: " << *report.error << '\n';
                co_return kExitFailure;
            }
            co_return 0;
        }
        // delete: the id the knowledge base or the history shows.
        std::string id = request.argument;
        // A history id is exchanged for the knowledge base id stored in its row. If history entry
        // "h7" carries the knowledge id "k3", then "k3" is deleted and named in the message.
        // Without a history, a row or a knowledge id, the id is used as it was typed.
        if (auto stored = history()) {
            if (auto row = stored->entry(id); row && row->knowledgeId) id = *row->knowledgeId;
        }
        // The call takes over its string, while the message after it still needs the id, hence the
        // copy.
        std::string target = id;
        co_await service.deleteShared(std::move(target));
        out << fillTemplate(kDeleted, {{"{id}", id}}) << '\n';
        co_return 0;
    });
}

// All actions pass through here, and this handler turns their exceptions into one line on the
// error stream and status 1. Init goes first because it reports missing settings itself; for the
// others they are checked before the knowledge base or the service is set up.
int runTeamCommand(const TeamRequest& request, std::ostream& out, std::ostream& err) {
    try {
        if (request.action == "init") return init(out, err);
        if (!storedTeamSettings().configured()) {
            err << "team " << request.action << ": " << team::kNotConfigured << '\n';
            return kExitFailure;
        }
        return withService(request, out, err);
    } catch (const std::exception& e) {
        err << "team " << request.action << ": " << e.what() << '\n';
        return kExitFailure;
    }
}

} // namespace

// Only the session list is asked of the service here, so it gets neither a knowledge base nor a
// history.
std::vector<team::TeamSession> readTeamSessions() {
    const auto settings = storedTeamSettings();
    if (!settings.configured()) throw Error(std::string(team::kNotConfigured));
    return runSync<std::vector<team::TeamSession>>([&]() -> asio::awaitable<std::vector<team::TeamSession>> {
        auto executor = co_await asio::this_coro::executor;
        team::TeamService service(executor, {nullptr, {}, appStoragePath(), [settings] { return settings; }, ""});
        co_return co_await service.sessions();
    });
}

// The id in this row is the one `korrin team delete` takes, and "(ich)" marks the user's own
// sessions.
void printTeamRow(std::ostream& out, const team::TeamSession& session) {
    const auto& entry = session.entry;
    out << formatDateDe(entry.startedAt) << "  " << numberToString(entry.finalScore) << "/100  " << entry.id << "  "
        << session.displayName << (session.mine ? " (ich)" : "") << "  " << oneLine(entry.problem, 60) << '\n';
}

// The rule for local sessions is applied to copies of the entries, and the ids it returns decide
// which team sessions stay. Erasing keeps the given order whatever order the matches come in: from
// a, b, c with the matches c and a, the result is a, c.
std::vector<team::TeamSession> teamSessionsMatching(std::vector<team::TeamSession> sessions, std::string_view search) {
    std::vector<knowledge::KnowledgeSession> entries;
    for (const auto& session : sessions) entries.push_back(session.entry);
    std::unordered_set<std::string> kept;
    for (const auto& entry : knowledge::sessionsMatching(std::move(entries), search)) kept.insert(entry.id);
    std::erase_if(sessions, [&](const team::TeamSession& session) { return !kept.contains(session.entry.id); });
    return sessions;
}

// The options write straight into the request's fields during parsing. The callbacks and the
// stored closure share ownership of it, which keeps it alive until the command has run.
void addTeamCommand(CLI::App& app, SelectedCommand& selected) {
    auto request = std::make_shared<TeamRequest>();
    auto* team = app.add_subcommand("team", "Share finished sessions with a team on a PostgreSQL server");
    // Exactly one subcommand is demanded, so CLI11 refuses `korrin team` alone while parsing, and
    // the closure stored below finds an action set.
    team->require_subcommand(1);
    team->add_subcommand("init", "Create or migrate the team store's tables on the server")->callback([request] {
        request->action = "init";
    });
    auto* status = team->add_subcommand("status", "Print the server, what is shared and the uploads waiting");
    status->add_flag("--json", request->json, "Print the status as JSON");
    status->callback([request] { request->action = "status"; });
    auto* push = team->add_subcommand("push", "Send the finished sessions that wait for the server");
    push->add_flag("--all", request->all, "Also send every session of the local knowledge base");
    push->callback([request] { request->action = "push"; });
    auto* remove = team->add_subcommand("delete", "Delete a session you shared, for every member");
    // With required(), a missing id is a usage error found while parsing, before any settings are
    // read or a server is contacted.
    remove->add_option("id", request->argument, "The session's id (as `korrin kb list --team` shows it)")->required();
    remove->callback([request] { request->action = "delete"; });
    // The work is only stored here; main runs it after parsing and after setting up the log.
    team->final_callback([request, &selected] {
        selected = [request] { return runTeamCommand(*request, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
