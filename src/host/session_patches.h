#pragma once
// How a page follows the live session without receiving it whole on every chunk. Each change of
// the LiveSessionStore becomes one "session:patch" event with a rising sequence number:
//   {seq, op: "append", messageId, text}   one streamed chunk grew one message by `text`
//   {seq, op: "snapshot", session, extensionPending}   anything else (start, new message,
//                                           teacher feedback, result, reset), the state whole
// A page that attaches asks `session.snapshot` and then applies only patches with a higher seq, so
// a patch that crossed the snapshot on the way is not applied twice.

#include "core/json.h"
#include "engine/live_session_store.h"

#include <cstdint>
#include <optional>

namespace korrin::host {

class EventHub;

// The append patch that turns `previous` into `next`, or none when the change is anything other
// than one message growing at its end. The store changes one message per write, so the search
// stops at the first message from the end that differs: its cost does not grow with the session.
struct AppendPatch {
    std::string messageId;
    std::string text;
};
std::optional<AppendPatch> findAppendPatch(const engine::Session& previous, const engine::Session& next);

// The whole state as a snapshot payload ({seq, op: "snapshot", session or null, extensionPending}).
Json sessionSnapshot(const engine::LiveSessionState& state, std::uint64_t seq);

// Subscribes to the store for its lifetime and emits a patch for every change. Engine thread only.
class SessionPatcher {
public:
    SessionPatcher(engine::LiveSessionStore& store, EventHub& events);
    ~SessionPatcher();
    SessionPatcher(const SessionPatcher&) = delete;
    SessionPatcher& operator=(const SessionPatcher&) = delete;

    // The current state with the sequence number of the last patch sent.
    Json snapshot() const;

private:
    void onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous);

    engine::LiveSessionStore& m_store;
    EventHub& m_events;
    std::uint64_t m_seq = 0;
    engine::LiveSessionStore::Unsubscribe m_unsubscribe;
};

} // namespace korrin::host
