/*
 * Splits the work of each stored-session command between the engine thread and one history worker.
 * A handler copies what its job needs out of the arguments, awaits the job on the worker and takes
 * back finished JSON, or nothing for a deletion. What belongs to the engine side follows the
 * await: the shared marks of a listing, the change event of a deletion. The handlers share a
 * single HistoryAccess, whose history is opened inside whichever job needs it first.
 */
#include "host/history_commands.h"

#include "core/error.h"
#include "core/kv_storage.h"
#include "core/serial_worker.h"
#include "history/transcript.h"
#include "host/command_registry.h"
#include "host/event_hub.h"
#include "host/session_patches.h"

#include <memory>
#include <optional>

namespace korrin::host {
namespace {

constexpr std::string_view kNotInHistory = "Diese Session ist nicht im Verlauf.";

// The history and the worker its commands run on. The commands hold it while they wait, and
// their jobs only point to it, so it always ends on the engine thread, never on its own worker.
struct HistoryAccess {
    // Only keeps the path, so registering the commands opens no history; that is left to the first
    // job that calls history().
    explicit HistoryAccess(std::filesystem::path file) : storageFile(std::move(file)) {}

    // Worker only.
    history::SessionHistory& history() {
        // Assigned only once open() has returned, so an open that throws leaves the pointer empty
        // and the next job tries again. No lock guards it, because the jobs run on the one worker.
        if (!opened) opened = history::SessionHistory::open(storageFile);
        return *opened;
    }

    std::filesystem::path storageFile;
    std::shared_ptr<history::SessionHistory> opened;
    // Declared last and so destroyed first: while the worker shuts down, the path and the opened
    // history still exist for a job that uses them.
    SerialWorker worker{SerialWorker::Options{"History", std::chrono::milliseconds(5000)}};
};

// Relies on the command declaring `id` as a required string; at() and get() throw when it is
// missing or of another type.
std::string idOf(const Json& args) { return args.at("id").get<std::string>(); }

// The stored session, or the German reason why there is none to show.
history::StoredSession loadOrThrow(history::SessionHistory& history, const std::string& id) {
    auto stored = history.load(id);
    if (!stored) throw Error(std::string(kNotInHistory));
    // Moved out of the optional, since returning *stored as it is would copy the session.
    return std::move(*stored);
}

} // namespace

Json pageSessionJson(const session::Session& session) {
    Json json = session.toJson();
    Json messages = Json::array();
    // Neither the list nor its elements are tested for null, so a session passed here must have
    // both.
    for (const auto& message : *session.messages) messages.push_back(messageJson(*message));
    // Replaces whatever toJson() put under this key, so the page sees only the form messageJson()
    // gives.
    json["messages"] = std::move(messages);
    return json;
}

Json historyEntryJson(const history::HistoryEntry& entry) {
    Json json = Json::object();
    json["id"] = entry.id;
    json["problem"] = entry.problem;
    json["startedAt"] = entry.startedAt;
    json["updatedAt"] = entry.updatedAt;
    json["status"] = entry.status;
    json["terminationReason"] = entry.terminationReason;
    json["finalScore"] = entry.finalScore ? Json(*entry.finalScore) : Json(nullptr);
    if (entry.errorMessage) json["errorMessage"] = *entry.errorMessage;
    json["readable"] = entry.readable;
    json["resumable"] = entry.resumable;
    json["running"] = entry.running;
    // The key differs from the field's name, knowledgeId, and is present even without a value, as
    // null.
    json["knowledgeBaseId"] = entry.knowledgeId ? Json(*entry.knowledgeId) : Json(nullptr);
    return json;
}

void notifyHistoryChanged(EventHub& events, std::string_view sessionId) {
    events.emit(kHistoryChangedEvent, Json{{"id", sessionId}});
}

void registerHistoryCommands(CommandRegistry& commands, EventHub& events, SharedMark sharedMark) {
    // The path argument selects the overload below, so both entry points register the same
    // commands.
    registerHistoryCommands(commands, events, appStoragePath(), std::move(sharedMark));
}

void registerHistoryCommands(CommandRegistry& commands, EventHub& events, std::filesystem::path storageFile,
                             SharedMark sharedMark) {
    auto access = std::make_shared<HistoryAccess>(std::move(storageFile));

    // {search?} → {entries: [...]}, newest first.
    commands.addAsync("history.list", {{"search", ArgType::String, Presence::Optional}},
                      [access, sharedMark](Json args) -> asio::awaitable<Json> {
                          // A coroutine lambda's captures live in the lambda object, not in the
                          // coroutine's frame. This local copy is in the frame, so the access
                          // outlives the wait even if the handler is destroyed meanwhile.
                          auto keep = access;
                          std::string search;
                          // An absent search, or a value that is not a string, leaves the text
                          // empty.
                          if (args.contains("search") && args.at("search").is_string()) search = args.at("search").get<std::string>();
                          auto job = [raw = access.get(), search] {
                              Json entries = Json::array();
                              for (const auto& entry : raw->history().list(search)) entries.push_back(historyEntryJson(entry));
                              return entries;
                          };
                          Json entries = co_await keep->worker.run("list the history", job);
                          // Asked after the await because sharedMark belongs to the engine thread,
                          // not to the worker. The inner test is on the optional, not on its
                          // value: an answer of false still writes `shared: false`, and only no
                          // answer leaves the key out.
                          if (sharedMark)
                              for (auto& entry : entries)
                                  if (auto shared = sharedMark(entry.at("id").get<std::string>())) entry["shared"] = *shared;
                          co_return Json{{"entries", std::move(entries)}};
                      });

    // {id} → {session, entry}: the session as a snapshot carries it, and its row as listed.
    commands.addAsync("history.get", {{"id", ArgType::String}}, [access](Json args) -> asio::awaitable<Json> {
        auto keep = access;
        auto job = [raw = access.get(), id = idOf(args)] {
            auto& history = raw->history();
            const auto stored = loadOrThrow(history, id);
            // A second lookup after the load, so it can come back empty although the session was
            // found; the answer then carries a null entry.
            const auto entry = history.entry(id);
            return Json{{"session", pageSessionJson(stored.session)},
                        {"entry", entry ? historyEntryJson(*entry) : Json(nullptr)}};
        };
        co_return co_await keep->worker.run("open a stored session", job);
    });

    // {id} → {markdown, fileName}: the whole transcript.
    commands.addAsync("history.export", {{"id", ArgType::String}}, [access](Json args) -> asio::awaitable<Json> {
        auto keep = access;
        auto job = [raw = access.get(), id = idOf(args)] {
            const auto stored = loadOrThrow(raw->history(), id);
            return Json{{"markdown", history::transcriptMarkdown(stored.session)},
                        {"fileName", history::transcriptFileName(stored.session.problem)}};
        };
        co_return co_await keep->worker.run("export a stored session", job);
    });

    // {id} → {}; readable or not. Refused while the session runs.
    commands.addAsync("history.delete", {{"id", ArgType::String}}, [access, &events](Json args) -> asio::awaitable<Json> {
        auto keep = access;
        // Held in the frame because it is needed twice: the job takes a copy, and the event names
        // it after the wait.
        const std::string id = idOf(args);
        auto job = [raw = access.get(), id] {
            if (!raw->history().remove(id)) throw Error(std::string(kNotInHistory));
        };
        co_await keep->worker.run("delete a stored session", job);
        // Emitted after the wait, so a page that lists again on this event reads the table with
        // the row already gone.
        notifyHistoryChanged(events, id);
        co_return Json::object();
    });
}

} // namespace korrin::host
