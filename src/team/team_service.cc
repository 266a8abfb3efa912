/*
 * Moves finished sessions from the local knowledge base to the team's PostgreSQL server and brings
 * the team's claims back into its search. Session ids wait in the outbox, from which push builds
 * and sends the uploads; syncOnce fills the mirror and giveKnowledge passes its claims on. State
 * ties this together on the engine thread, while two serial workers and the listener thread do the
 * talking with the server. Coroutines hold State by shared pointer, so it can outlive the service
 * object. A timer and the server's notifications set off new rounds.
 */
#include "team/team_service.h"

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/serial_worker.h"
#include "core/text.h"
#include "history/transcript.h"
#include "team/pg_connection.h"
#include "team/team_address.h"
#include "team/team_schema.h"
#include "team/team_server.h"
#include "team/team_texts.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>
#include <thread>

namespace korrin::team {
namespace {

constexpr std::string_view kTag = "Team";

// What a connection was opened with: another address or password needs another connection.
std::string connectionKey(const TeamSettings& settings) {
    // The digit keeps a missing password apart from an empty one: for the address U the key ends
    // in "0" without a password and in "1" with an empty one.
    return settings.url + '\n' + (settings.password ? "1" + *settings.password : "0");
}

// A connection kept on one worker thread, opened again when the settings changed or it broke.
struct HeldConnection {
    std::string key;
    std::unique_ptr<PgConnection> connection;
    int schema = 0;

    // The reference stays good until the next call, which may close the connection and open
    // another. Throws when the address cannot be read, the server cannot be reached or the schema
    // is missing.
    PgConnection& get(const TeamSettings& settings, const PgOptions& options) {
        if (!connection || connection->broken() || key != connectionKey(settings)) {
            connection.reset();
            auto opened = PgConnection::open(readTeamAddress(settings.url), settings.password, options);
            schema = checkSchema(*opened);
            if (schema == 0) throw Error(std::string(kSchemaMissing));
            // Kept only once the schema check has passed; after a throw above, the holder is empty
            // and the next call starts afresh.
            connection = std::move(opened);
            key = connectionKey(settings);
        }
        return *connection;
    }
};

// Which embedder gives vectors of this length.
std::string embedderOfLength(std::size_t length) {
    // Told by length alone, so an embedder with another vector length needs a line here, or its
    // sessions are uploaded as "unknown".
    if (length == 384) return "all-MiniLM-L6-v2";
    if (length == 256) return "hashing";
    return "unknown";
}

// The address in short form, leaving out empty parts: user anna, host db, port 5432 and database
// team give "anna@db:5432/team"; an address without any of them gives "localhost".
std::string serverLabel(const TeamSettings& settings) {
    try {
        const auto address = readTeamAddress(settings.url);
        std::string label = address.user.empty() ? "" : address.user + "@";
        label += address.host.empty() ? "localhost" : address.host;
        if (!address.port.empty()) label += ":" + address.port;
        if (!address.database.empty()) label += "/" + address.database;
        return label;
    } catch (const Error&) {
        return settings.url;
    }
}

} // namespace

// Shared so that a coroutine under way keeps it alive. Fields without a note on threads belong to
// the engine thread; the mutex guards only the settings copy, and the stop flag is atomic because
// the listener reads it too.
struct TeamService::State : std::enable_shared_from_this<TeamService::State> {
    asio::any_io_executor executor;
    Parts parts;
    Options options;
    std::shared_ptr<TeamMirror> mirror;
    std::unique_ptr<TeamOutbox> outbox;
    // Each worker's connection, used on its thread only; declared first, so the workers (which
    // finish their jobs when destroyed) go before them.
    HeldConnection workerConnection;
    // Used on the thread of the queries worker only, so a status request and a running sync never
    // share a connection.
    HeldConnection queryConnection;
    // Pushes and syncs, one after another.
    SerialWorker worker{SerialWorker::Options{"Team", std::chrono::milliseconds(2000)}};
    // What the front ends ask (status, lists, a transcript, a deletion): not queued behind a sync.
    SerialWorker queries{SerialWorker::Options{"Team", std::chrono::milliseconds(2000)}};

    asio::steady_timer timer;
    bool started = false;
    // Set while one push walks the outbox; a second push then only queues and counts.
    bool pushing = false;
    bool syncing = false;
    // A sync was asked for while one was running, so the loop goes round once more.
    bool syncAgain = false;
    std::int64_t lastSync = 0;
    // The address whose sessions the mirror holds. The password is not part of it, so a new
    // password alone does not empty the mirror.
    std::string mirroredKey;

    // The settings as last read on the engine thread, for the listener thread.
    std::mutex settingsMutex;
    TeamSettings latest;
    std::atomic<bool> stopping{false};
    std::thread listener;

    State(asio::any_io_executor executor, Parts parts, Options options)
        : executor(executor), parts(std::move(parts)), options(options), mirror(std::make_shared<TeamMirror>()),
          timer(executor) {}

    PgOptions pgOptions() const { return {options.connectTimeout, options.statementTimeout}; }

    // Reads the settings anew and leaves a copy for the listener, which therefore sees a change
    // only after some call of this method, at the latest with the next tick. The callback runs
    // before the lock is taken, so the listener waits for the copying only.
    TeamSettings settings() {
        TeamSettings current = parts.settings ? parts.settings() : TeamSettings{};
        std::lock_guard lock(settingsMutex);
        latest = current;
        return current;
    }

    // Opens the outbox on first use. After a failure the pointer stays empty, so the caller gets
    // null and the next call tries again. State keeps ownership.
    TeamOutbox* openOutbox() {
        if (!outbox) {
            try {
                outbox = TeamOutbox::open(parts.storageFile);
            } catch (const Error& e) {
                log::warning(kTag, "Cannot open the outbox: " + e.message());
            }
        }
        return outbox.get();
    }

    // The upload of one stored session, from the knowledge base and the history; none while the
    // session's run still holds it (its last record is not written yet) or when the knowledge
    // base no longer has it.
    std::optional<TeamUpload> uploadOf(const std::string& id, const TeamSettings& settings,
                                       const knowledge::KnowledgeStats& stats, bool& stillRunning) {
        // Tells the two empty results apart: with true the caller keeps the session waiting, with
        // false it drops it from the outbox.
        stillRunning = false;
        TeamUpload upload;
        auto entry = std::find_if(stats.sessions.begin(), stats.sessions.end(),
                                  [&](const knowledge::KnowledgeSession& session) { return session.id == id; });
        if (entry == stats.sessions.end()) return std::nullopt;
        upload.entry = *entry;
        upload.claims = parts.knowledgeBase->getSessionClaims(id);
        upload.displayName = settings.displayName;
        // The vectors say which embedder gave them; the process's own guess serves a session without claims.
        upload.embedder = upload.claims.empty() ? parts.embedder
                                                : embedderOfLength(upload.claims.front().embedding.size());
        if (auto history = parts.history ? parts.history() : nullptr) {
            // An Error from the history costs the transcript, not the upload: the claims collected
            // above still go.
            try {
                if (auto row = history->resolveId(id)) {
                    if (history->isRunning(*row)) {
                        stillRunning = true;
                        return std::nullopt;
                    }
                    if (auto stored = history->load(*row)) {
                        upload.markdown = history::transcriptMarkdown(stored->session);
                        upload.record = toJsonLine(stored->session.toJson());
                    }
                }
            } catch (const Error& e) {
                log::warning(kTag, "The transcript of " + id + " stays home: " + e.message());
            }
        }
        return upload;
    }

    // Runs on the engine thread and hands only the database work to the worker. Failures of an
    // upload end up in the report and the outbox instead of being thrown.
    asio::awaitable<PushReport> push(bool all) {
        auto self = shared_from_this();
        PushReport report;
        const TeamSettings current = settings();
        TeamOutbox* box = openOutbox();
        if (!current.configured() || !box) {
            report.error = std::string(kNotConfigured);
            if (box) report.waiting = box->count();
            co_return report;
        }
        co_await parts.knowledgeBase->init();
        co_await parts.knowledgeBase->refresh();
        // One copy serves the whole pass. No co_await lies between here and the reading of the
        // waiting list, so nothing else on the engine thread can queue a session in between that
        // this copy lacks and that would then be dropped as unknown. Keep it that way.
        const auto stats = parts.knowledgeBase->getStats();
        if (all) {
            auto history = parts.history ? parts.history() : nullptr;
            for (const auto& session : stats.sessions) {
                // Marks are stored under the history's id, so the knowledge base's id has to be
                // resolved before asking for one.
                std::optional<std::string> row;
                if (history) row = history->resolveId(session.id);
                if (row && box->isNotShared(*row)) continue;
                box->enqueue(session.id);
            }
        }
        // Comes after the queueing, so a push with `all` during another push still adds its
        // sessions. Check and set have no suspension between them, so two pushes cannot both get
        // past.
        if (pushing) {
            report.waiting = box->count();
            co_return report;
        }
        pushing = true;
        bool retryLater = false;
        for (const auto& waiting : box->waiting()) {
            bool stillRunning = false;
            auto upload = uploadOf(waiting.sessionId, current, stats, stillRunning);
            if (stillRunning) {
                // Stays in the outbox, and the sessions behind it get their turn.
                retryLater = true;
                continue;
            }
            if (!upload) {
                log::warning(kTag, "Not in the knowledge base any more, not uploaded: " + waiting.sessionId);
                box->remove(waiting.sessionId);
                continue;
            }
            // Jobs hold the state by pointer: it outlives its workers, which finish their jobs first.
            auto job = [state = this, current, upload = std::move(*upload)] {
                auto& connection = state->workerConnection.get(current, state->pgOptions());
                uploadSession(connection, upload);
            };
            try {
                co_await worker.run("upload", std::move(job));
                // Removed only after the transaction went through. If the process ends in between,
                // the session is sent again, which replaces the shared one instead of doubling it.
                box->remove(waiting.sessionId);
                ++report.sent;
            } catch (const std::exception& e) {
                const std::string message = errorMessage(std::current_exception());
                box->failed(waiting.sessionId, message);
                report.error = message;
                // The first failure ends the pass, since an unreachable server would cost a
                // timeout for each further session. With three waiting, the first sent, the second
                // still running and the third failing, sent is 1 and error holds the third's
                // message.
                break;
            }
        }
        pushing = false;
        report.waiting = box->count();
        if (report.sent > 0) log::info(kTag, "Uploaded " + std::to_string(report.sent) + " session(s)");
        // A running process keeps its mirror and retries by itself; a terminal command asks again.
        if (report.sent > 0 && started) requestSync();
        // After an error there is no quick retry; the next tick comes back to what waits.
        if (retryLater && !report.error && started) retrySoon();
        co_return report;
    }

    // A session whose run still held it: pushed again shortly.
    void retrySoon() {
        // The push started here calls this again while the session's run goes on, so a started
        // service asks about every half second until the run lets go.
        auto self = shared_from_this();
        asio::co_spawn(
            executor,
            [self]() -> asio::awaitable<void> {
                asio::steady_timer wait(self->executor, std::chrono::milliseconds(500));
                co_await wait.async_wait(asio::use_awaitable);
                // The service may have been destroyed during the wait; the captured pointer keeps
                // only State alive.
                if (!self->stopping) co_await self->push(false);
            },
            asio::detached);
    }

    // Requests during a running loop collapse into one flag: five of them lead to one more round,
    // not five.
    void requestSync() {
        if (syncing) {
            syncAgain = true;
            return;
        }
        auto self = shared_from_this();
        asio::co_spawn(
            executor, [self]() -> asio::awaitable<void> { co_await self->syncLoop(); }, asio::detached);
    }

    asio::awaitable<void> syncLoop() {
        syncing = true;
        do {
            // Cleared before the sync starts, not after it, so a request that arrives while it
            // runs is not lost.
            syncAgain = false;
            try {
                co_await syncOnce();
            } catch (const std::exception& e) {
                // Logged and not passed on, as nobody awaits this loop; a failed round is repeated
                // only if another request came meanwhile.
                log::warning(kTag, std::string("Sync failed: ") + e.what());
            }
        } while (syncAgain && !stopping);
        syncing = false;
    }

    // One round: the mirror is synced on the worker, then the knowledge base gets the result back
    // on the engine thread. Throws when the server cannot be used; the loop logs that, while a
    // direct caller receives it.
    asio::awaitable<void> syncOnce() {
        auto self = shared_from_this();
        const TeamSettings current = settings();
        if (!current.configured()) {
            // Without a team store this takes the team's claims out of the search.
            giveKnowledge(current);
            co_return;
        }
        // Another team store: its sessions only.
        if (mirroredKey != current.url) {
            mirror->clear();
            mirroredKey = current.url;
        }
        auto job = [state = this, current] {
            auto& connection = state->workerConnection.get(current, state->pgOptions());
            state->mirror->sync(connection);
        };
        co_await worker.run("sync", std::move(job));
        // Reached only after a successful sync, so a failure leaves the time of the last good one.
        lastSync = nowMs();
        giveKnowledge(current);
    }

    // The knowledge base searches the team's claims while the user wants it.
    void giveKnowledge(const TeamSettings& current) {
        // Both lists are taken from one snapshot, so the blocks and their sessions belong together
        // even if the mirror changes afterwards.
        auto snapshot = mirror->snapshot();
        if (current.configured() && current.useTeamKnowledge)
            parts.knowledgeBase->setOuterClaims(snapshot->blocks, snapshot->blockSessions);
        else
            parts.knowledgeBase->setOuterClaims({}, {});
    }

    // One round of the background work, which then arms the timer for the next. The round runs as
    // its own coroutine, so a slow server does not delay the timer.
    void tick() {
        if (stopping) return;
        auto self = shared_from_this();
        asio::co_spawn(
            executor,
            [self]() -> asio::awaitable<void> {
                if (self->settings().configured()) {
                    // The listener starts with the first team store set, so without one no thread runs.
                    if (!self->listener.joinable() && !self->stopping)
                        self->listener = std::thread([state = self.get()] { state->listen(); });
                    // Pushed first, so that the sync after it can already bring back what was just
                    // uploaded.
                    co_await self->push(false);
                    self->requestSync();
                } else {
                    self->giveKnowledge({});
                }
            },
            asio::detached);
        // One timer serves both intervals, so the shorter sets the pace: with a push interval of
        // 10 s and a poll interval of 60 s, both happen every 10 s.
        timer.expires_after(std::min(options.pushInterval, options.pollInterval));
        // Held weakly, so a waiting timer does not keep State alive. Cancelling it reports an
        // error, which ends the chain of ticks.
        timer.async_wait([weak = weak_from_this()](const std::error_code& error) {
            if (auto state = weak.lock(); state && !error) state->tick();
        });
    }

    // LISTEN on a connection of its own: a session added or deleted anywhere syncs the mirror.
    void listen() {
        // The connection lives and dies on this thread. From State the loop uses only the copied
        // settings, the options, the stop flag and the executor.
        std::unique_ptr<PgConnection> connection;
        std::string key;
        while (!stopping) {
            TeamSettings current;
            {
                std::lock_guard lock(settingsMutex);
                current = latest;
            }
            if (!current.configured()) {
                connection.reset();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                continue;
            }
            try {
                if (!connection || connection->broken() || key != connectionKey(current)) {
                    connection.reset();
                    connection = PgConnection::open(readTeamAddress(current.url), current.password, pgOptions());
                    // LISTEN comes before the sync request below: the other way round, a session
                    // added between the two would go unnoticed until the next poll.
                    connection->exec("LISTEN " + std::string(kNotifyChannel));
                    key = connectionKey(current);
                    // What was added while nobody listened.
                    notifySync();
                }
                // The short wait bounds how long a stop or changed settings go unseen.
                if (!connection->waitForNotifications(std::chrono::milliseconds(200)).empty()) notifySync();
            } catch (const std::exception& e) {
                connection.reset();
                // A pause of about 2 s (10 times 200 ms) before the next attempt, cut into slices
                // so that the destructor does not wait for all of it.
                for (int i = 0; i < 10 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }

    void notifySync() {
        // The sync flags belong to the engine thread, so the listener posts there and never
        // touches them itself.
        asio::post(executor, [weak = weak_from_this()] {
            if (auto state = weak.lock(); state && !state->stopping) state->requestSync();
        });
    }

    // Fills in the local figures here, then has a copy completed on the queries worker. Server
    // trouble comes back in the error field, so the front end still gets the outbox and mirror
    // counts. With `fresh`, a connection is opened for this call alone.
    asio::awaitable<TeamStatus> statusWith(TeamSettings current, bool fresh) {
        auto self = shared_from_this();
        TeamStatus status;
        status.configured = current.configured();
        status.server = serverLabel(current);
        if (TeamOutbox* box = openOutbox()) status.uploadsWaiting = box->count();
        const auto snapshot = mirror->snapshot();
        status.lastSync = lastSync;
        status.mirrorSessions = static_cast<std::int64_t>(snapshot->sessions.size());
        status.mirrorClaims = snapshot->claimCount;
        status.mirrorBytes = static_cast<std::int64_t>(snapshot->vectorBytes);
        if (!status.configured) {
            status.error = std::string(kNotConfigured);
            co_return status;
        }
        auto job = [state = this, current, fresh, status]() mutable {
            try {
                // Stays empty unless `fresh` is set; a connection opened in it closes at the end
                // of this block.
                HeldConnection own;
                auto& connection = fresh ? own.get(current, state->pgOptions())
                                         : state->queryConnection.get(current, state->pgOptions());
                status.connected = true;
                status.encrypted = connection.encrypted();
                status.login = connection.user();
                status.schemaVersion = checkSchema(connection);
                const auto counts = countShared(connection);
                status.sessionsShared = counts.sessions;
                status.claimsShared = counts.claims;
                status.mySessions = counts.mine;
                if (!status.encrypted && !readTeamAddress(current.url).loopback)
                    status.warning = std::string(kNotEncryptedWarning);
            } catch (const std::exception& e) {
                // Takes back the true set above: a server that accepts the login but fails a later
                // question counts as not connected.
                status.connected = false;
                status.error = e.what();
            }
            return status;
        };
        co_return co_await queries.run("status", std::move(job));
    }

    // Runs `work` with the held connection on the queries worker and returns its result; what it
    // throws reaches the awaiting caller. The result must not refer to the connection, which stays
    // on that thread.
    template <typename Result, typename Work>
    asio::awaitable<Result> query(std::string_view name, Work work) {
        auto self = shared_from_this();
        const TeamSettings current = settings();
        if (!current.configured()) throw Error(std::string(kNotConfigured));
        auto job = [state = this, current, work = std::move(work)]() -> Result {
            return work(state->queryConnection.get(current, state->pgOptions()));
        };
        co_return co_await queries.run(name, std::move(job));
    }
};

TeamService::TeamService(asio::any_io_executor executor, Parts parts)
    : TeamService(std::move(executor), std::move(parts), Options{}) {}

TeamService::TeamService(asio::any_io_executor executor, Parts parts, Options options)
    : m_state(std::make_shared<State>(executor, std::move(parts), options)), m_mirror(m_state->mirror) {
    // The callback goes through the raw `this`, which is why the destructor has to take it back.
    if (m_state->parts.knowledgeBase)
        m_state->parts.knowledgeBase->onSessionSaved(
            [weak = std::weak_ptr<State>(m_state), this](const std::string& id) {
                if (weak.lock()) sessionFinished(id);
            });
}

// The flag comes first, so that loops and late callbacks see it. The listener uses State through a
// plain pointer and must be joined before State is released; the join may last as long as a
// connection attempt under way.
TeamService::~TeamService() {
    m_state->stopping = true;
    m_state->timer.cancel();
    if (m_state->parts.knowledgeBase) m_state->parts.knowledgeBase->onSessionSaved({});
    if (m_state->listener.joinable()) m_state->listener.join();
}

void TeamService::start() {
    // A second call would start a second chain of ticks on the same timer.
    if (m_state->started) return;
    m_state->started = true;
    m_state->tick();
}

// Only queues; the sending happens later in push. With sharing off the session is not remembered
// here, but a push with `all` can still pick it up.
void TeamService::sessionFinished(const std::string& knowledgeId) {
    const TeamSettings current = m_state->settings();
    if (!current.configured() || !current.share) return;
    TeamOutbox* box = m_state->openOutbox();
    if (!box) return;
    try {
        auto history = m_state->parts.history ? m_state->parts.history() : nullptr;
        if (history) {
            if (auto row = history->resolveId(knowledgeId); row && box->isNotShared(*row)) {
                log::info(kTag, "Marked not to share, stays home: " + knowledgeId);
                return;
            }
        }
        box->enqueue(knowledgeId);
    } catch (const Error& e) {
        log::error(kTag, "Cannot queue " + knowledgeId + " for the team: " + e.message());
        return;
    }
    // Goes through the half-second wait because the run that saved the session may still hold it.
    if (m_state->started) m_state->retrySoon();
}

asio::awaitable<PushReport> TeamService::push(bool all) {
    // The local copy keeps State alive across the suspension, even if the service is destroyed
    // meanwhile.
    auto state = m_state;
    co_return co_await state->push(all);
}

asio::awaitable<TeamStatus> TeamService::status() {
    auto state = m_state;
    // Arguments of a coroutine call inside co_await are named locals: GCC 12 destroys a temporary
    // one twice.
    TeamSettings current = state->settings();
    co_return co_await state->statusWith(std::move(current), false);
}

// Uses the settings handed in, not the stored ones, so unsaved entries can be tried without the
// listener or the held connections noticing.
asio::awaitable<TeamStatus> TeamService::test(TeamSettings settings) {
    auto state = m_state;
    co_return co_await state->statusWith(std::move(settings), true);
}

asio::awaitable<std::vector<TeamSession>> TeamService::sessions() {
    auto state = m_state;
    auto work = [](PgConnection& connection) { return listSessions(connection); };
    co_return co_await state->query<std::vector<TeamSession>>("sessions", std::move(work));
}

asio::awaitable<std::optional<TeamTranscript>> TeamService::transcript(std::string id) {
    auto state = m_state;
    // The id is copied into the lambda, which runs later on another thread.
    auto work = [id](PgConnection& connection) { return readTranscript(connection, id); };
    co_return co_await state->query<std::optional<TeamTranscript>>("transcript", std::move(work));
}

asio::awaitable<void> TeamService::deleteShared(std::string id) {
    auto state = m_state;
    auto work = [id](PgConnection& connection) { return deleteSession(connection, id); };
    const bool deleted = co_await state->query<bool>("delete", std::move(work));
    if (!deleted) throw Error(notYourSessionMessage(id));
    // Takes the deleted session out of this process's mirror without waiting for the notification.
    state->requestSync();
}

asio::awaitable<void> TeamService::sync() {
    auto state = m_state;
    // Bypasses the loop, which would swallow the error the caller is to see.
    co_await state->syncOnce();
}

void TeamService::setNotShared(const std::string& historyId, bool notShared) {
    if (TeamOutbox* box = m_state->openOutbox()) box->setNotShared(historyId, notShared);
}

bool TeamService::isNotShared(const std::string& historyId) {
    TeamOutbox* box = m_state->openOutbox();
    return box && box->isNotShared(historyId);
}

} // namespace korrin::team
