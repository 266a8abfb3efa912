#pragma once
// The commands "history.*" through which the history panel lists, opens, exports and deletes the
// stored sessions, and the event "history:changed" that tells every page to list them again.
//
// Other processes (`korrin ask`, a second window) write the same table, so every command reads it
// afresh; the reads and writes run on a worker of their own, never on the engine thread.

#include "core/json.h"
#include "history/session_history.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::host {

class CommandRegistry;
class EventHub;

inline constexpr std::string_view kHistoryChangedEvent = "history:changed";

// Whether a row of one's own goes to the team store (its mark "Nicht teilen" unset); none when no
// team store is set, and the rows then carry no `shared`. Engine thread.
using SharedMark = std::function<std::optional<bool>(const std::string& historyId)>;

// The history is opened at the first command (and again at the next when that failed).
void registerHistoryCommands(CommandRegistry& commands, EventHub& events, std::filesystem::path storageFile,
                             SharedMark sharedMark = {});
// The same on the app-data storage.
void registerHistoryCommands(CommandRegistry& commands, EventHub& events, SharedMark sharedMark = {});

// Emits "history:changed" {id}: after this process stored (the recorder's onSaved) or deleted a
// session. Callable from any thread.
void notifyHistoryChanged(EventHub& events, std::string_view sessionId);

// A row as the panel lists it: {id, problem, startedAt, updatedAt, status, terminationReason,
// finalScore (null without one), errorMessage (only with one), readable, resumable, running}.
Json historyEntryJson(const history::HistoryEntry& entry);

// The session as the page receives it in a snapshot: its record, each message with the body and
// signal the page draws.
Json pageSessionJson(const session::Session& session);

} // namespace korrin::host
