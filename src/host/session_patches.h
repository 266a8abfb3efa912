#pragma once
// How a page follows the live session without receiving it whole on every chunk. Each change of
// the LiveSessionStore becomes one "session:patch" event with a rising sequence number:
//   {seq, op: "append", messageId, text, bodyFrom, bodyTail, signal, signalLabel}
//                                           one streamed chunk grew one message by `text`
//   {seq, op: "snapshot", session, extensionPending}   anything else (start, new message,
//                                           teacher feedback, result, reset), the state whole
// A page that attaches asks `session.snapshot` and then applies only patches with a higher seq, so
// a patch that crossed the snapshot on the way is not applied twice.
//
// The page draws a reply's body and its signal badge but holds no rule for finding them: every
// message travels with `body`, `signal` and `signalLabel` (session::parseSignal), and an append says
// how the body changed (the old body up to `bodyFrom`, in UTF-16 code units, followed by
// `bodyTail`), because a signal line that completes can shorten the body it grew.

#include "core/json.h"
#include "engine/live_session_store.h"
#include "session/reply_signal.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::host {

class EventHub;

// A message as the page receives it: its record plus `body`, `signal` and `signalLabel` (null
// without a signal), as session::parseSignal gives them.
Json messageJson(const session::AgentMessage& message);

// The whole state as a snapshot payload ({seq, op: "snapshot", session or null, extensionPending}).
Json sessionSnapshot(const engine::LiveSessionState& state, std::uint64_t seq);

// Subscribes to the store's changes for its lifetime and emits a patch for every one: a chunk as
// an append, anything else as a snapshot. Engine thread only.
class SessionPatcher {
public:
    SessionPatcher(engine::LiveSessionStore& store, EventHub& events);
    ~SessionPatcher();
    SessionPatcher(const SessionPatcher&) = delete;
    SessionPatcher& operator=(const SessionPatcher&) = delete;

    // The current state with the sequence number of the last patch sent.
    Json snapshot() const;

private:
    void onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous,
                  const engine::SessionChange& change);
    Json appendPayload(const engine::change::MessageAppended& append, const engine::LiveSessionState& previous);

    engine::LiveSessionStore& m_store;
    EventHub& m_events;
    std::uint64_t m_seq = 0;
    // The message that grew last, for the record it belongs to: the next chunk of the same
    // message needs only the new text read, not the old one again.
    std::shared_ptr<const session::AgentMessage> m_growingRecord;
    std::optional<session::GrowingReply> m_growing;
    engine::LiveSessionStore::Unsubscribe m_unsubscribe;
};

} // namespace korrin::host
