/*
 * Turns each change of the live session into a numbered JSON patch for the page. The store calls
 * onChange, which raises the sequence number and emits either a short append payload or the whole
 * state. Between chunks the patcher keeps the parsed reply and the record it stands for, so
 * consecutive appends to one message build on each other; a snapshot drops both.
 */
#include "host/session_patches.h"

#include "host/event_hub.h"

#include <utility>
#include <variant>

namespace korrin::host {
namespace {

void addSignalMembers(Json& json, const std::optional<std::string_view>& signal) {
    if (signal) {
        json["signal"] = std::string(*signal);
        // Dereferenced unchecked, so the signal must be one that session::signalLabel has a label
        // for.
        json["signalLabel"] = std::string(*session::signalLabel(*signal));
    } else {
        json["signal"] = nullptr;
        json["signalLabel"] = nullptr;
    }
}

} // namespace

Json messageJson(const session::AgentMessage& message) {
    Json json = message.toJson();
    auto parsed = session::parseSignal(message.text);
    json["body"] = std::move(parsed.body);
    addSignalMembers(json, parsed.signal);
    return json;
}

Json sessionSnapshot(const engine::LiveSessionState& state, std::uint64_t seq) {
    Json payload = Json::object();
    payload["seq"] = seq;
    payload["op"] = "snapshot";
    if (state.session) {
        Json session = state.session->toJson();
        // The records' own form plus what the page shows of each reply.
        Json messages = Json::array();
        // A session without a message list still sends an empty array.
        if (state.session->messages)
            for (const auto& message : *state.session->messages) messages.push_back(messageJson(*message));
        session["messages"] = std::move(messages);
        payload["session"] = std::move(session);
    } else {
        payload["session"] = nullptr;
    }
    payload["extensionPending"] = state.extensionResolver != nullptr;
    return payload;
}

SessionPatcher::SessionPatcher(engine::LiveSessionStore& store, EventHub& events) : m_store(store), m_events(events) {
    // The callback captures this, so the destructor must unsubscribe, and the store must outlive
    // the patcher.
    m_unsubscribe = m_store.subscribeChanges([this](const engine::LiveSessionState& next,
                                                    const engine::LiveSessionState& previous,
                                                    const engine::SessionChange& change) { onChange(next, previous, change); });
}

SessionPatcher::~SessionPatcher() {
    if (m_unsubscribe) m_unsubscribe();
}

Json SessionPatcher::snapshot() const { return sessionSnapshot(m_store.getState(), m_seq); }

Json SessionPatcher::appendPayload(const engine::change::MessageAppended& append,
                                   const engine::LiveSessionState& previous) {
    // The reply as it stood before this chunk: kept from the last chunk of the same record, else
    // read once.
    const auto& before = (*previous.session->messages)[append.index];
    // Records are compared by address; holding the last one keeps that address from being reused.
    // If one chunk produced record B, the next finds B in the previous state and continues; any
    // other record is parsed afresh from its full text.
    if (before != m_growingRecord || !m_growing) m_growing.emplace(before->text);
    auto splice = m_growing->append(append.chunk);

    Json payload = Json::object();
    payload["seq"] = m_seq;
    payload["op"] = "append";
    payload["messageId"] = append.messageId;
    payload["text"] = append.chunk;
    payload["bodyFrom"] = splice.from;
    payload["bodyTail"] = std::move(splice.tail);
    addSignalMembers(payload, m_growing->signal());

    // Kept for the next chunk, which meets this record as `before`.
    m_growingRecord = append.message;
    return payload;
}

void SessionPatcher::onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous,
                              const engine::SessionChange& change) {
    // Raised before either payload is built: the first patch carries 1, and snapshot() then
    // reports 1 too.
    ++m_seq;
    if (const auto* append = std::get_if<engine::change::MessageAppended>(&change)) {
        m_events.emit("session:patch", appendPayload(*append, previous));
        return;
    }
    m_growingRecord.reset();
    m_growing.reset();
    m_events.emit("session:patch", sessionSnapshot(next, m_seq));
}

} // namespace korrin::host
