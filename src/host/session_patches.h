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
// message travels with `body`, `signal` and `signalLabel` (parseSignal below), and an append says
// how the body changed (the old body up to `bodyFrom`, in UTF-16 code units, followed by
// `bodyTail`), because a signal line that completes can shorten the body it grew.

#include "core/json.h"
#include "engine/live_session_store.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::host {

class EventHub;

// What a reply shows: the body of its bubble and the signal token its badge names.
struct ParsedSignal {
    std::string body;
    // The leftmost of the four tokens ("[CHALLENGING]" …), brackets included; none without one.
    std::optional<std::string_view> signal;
};
// The signal is the leftmost token whatever its kind. The body drops every "SIGNAL: [..]" part
// (with the line break before it where there is one), then the first remaining token, then the
// white space at its end.
ParsedSignal parseSignal(std::string_view text);
// The badge label of a signal token ("[CHALLENGING]" → "Hinterfragt"); none for anything else.
std::optional<std::string_view> signalLabel(std::string_view token);

// A message as the page receives it: its record plus `body`, `signal` and `signalLabel` (null
// without a signal).
Json messageJson(const session::AgentMessage& message);

// How a body changed: the old body stays up to `from` (UTF-16 code units, never inside a
// character) and `tail` follows. Mostly `from` is the old length and `tail` the new text.
struct BodySplice {
    std::size_t from = 0;
    std::string tail;
};
BodySplice bodySplice(std::string_view before, std::string_view after);

// What a growing reply shows, kept chunk by chunk: after every append, `body()` and `signal()` are
// parseSignal's of the whole text so far and the splice is bodySplice's from the body before. A
// "SIGNAL:" part ends at the "]" on the line its bracket opens, so only the end of the reply is
// ever undecided: a part or a token the chunk has not finished yet, or white space at the end.
// The reply holds that end back and works out the rest once, so a chunk costs the same however
// long the reply has grown.
class GrowingReply {
public:
    explicit GrowingReply(std::string_view text = {});

    BodySplice append(std::string_view chunk);
    const std::string& body() const { return m_body; }
    std::optional<std::string_view> signal() const { return m_signal; }

private:
    // One global "SIGNAL: [..]" removal (with the line feed before it, or without), fed piece by
    // piece: the text up to a part it cannot decide yet goes out, the rest waits for more.
    class PartRemover {
    public:
        explicit PartRemover(std::string_view start) : m_start(start) {}
        void feed(std::string_view input, std::string& out);
        // What comes out when the text ends after `input`; the remover stays as it is.
        void finish(std::string_view input, std::string& out) const;

    private:
        std::string_view m_start;  // "\nSIGNAL:" or "SIGNAL:"
        std::string m_pending;     // from the start of the undecided part
        // How far that part has been read, and whether its "[" came: a long part is read once.
        std::size_t m_readTo = 0;
        bool m_inBracket = false;
    };

    // Removes the first signal token, fed piece by piece: a token's beginning at the end waits.
    class TokenRemover {
    public:
        void feed(std::string_view input, std::string& out);
        void finish(std::string_view input, std::string& out) const;

    private:
        bool m_removed = false;
        std::string m_pending;
    };

    void findSignal(std::string_view chunk);
    std::size_t shownLength();
    BodySplice spliceTo(std::string_view next, std::size_t sameUpTo);

    PartRemover m_lineParts{"\nSIGNAL:"};
    PartRemover m_parts{"SIGNAL:"};
    TokenRemover m_token;
    // The body as if the reply ended now, before its end is trimmed: the part no later chunk can
    // change (`m_settled` bytes), then the part worked out from the undecided end.
    std::string m_text;
    std::size_t m_settled = 0;
    // A point in the settled text from which the walk back over white space is known to end at
    // `m_trimTo`, so a long run of white space is walked once.
    std::size_t m_trimFrom = 0;
    std::size_t m_trimTo = 0;
    // The body the page holds and its length in UTF-16 code units.
    std::string m_body;
    std::size_t m_bodyUnits = 0;
    std::optional<std::string_view> m_signal;
    std::string m_signalWindow;  // the end of the text a token may still finish in
};

// The append patch that turns `previous` into `next`, or none when the change is anything other
// than one message growing at its end. The store changes one message per write, so the search
// stops at the first message from the end that differs: its cost does not grow with the session.
// Nor with the message: of its old text only the last 256 bytes are compared with the new one
// (the store grows a record by appending to a copy of it, and changes it no other way).
struct AppendPatch {
    std::string messageId;
    std::string text;
    // The grown message's record before and after, so the patcher can reuse what it worked out
    // for the earlier record.
    std::shared_ptr<const session::AgentMessage> before;
    std::shared_ptr<const session::AgentMessage> after;
};
std::optional<AppendPatch> findAppendPatch(const session::Session& previous, const session::Session& next);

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
    Json appendPayload(AppendPatch patch);

    engine::LiveSessionStore& m_store;
    EventHub& m_events;
    std::uint64_t m_seq = 0;
    // The message that grew last, for the record it belongs to: the next chunk of the same
    // message needs only the new text read, not the old one again.
    std::shared_ptr<const session::AgentMessage> m_growingRecord;
    std::optional<GrowingReply> m_growing;
    engine::LiveSessionStore::Unsubscribe m_unsubscribe;
};

} // namespace korrin::host
