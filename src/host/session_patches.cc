#include "host/session_patches.h"

#include "host/event_hub.h"

namespace korrin::host {
namespace {

// Every member of the session except the message list; a chunk changes none of them.
bool sameApartFromMessages(const engine::Session& a, const engine::Session& b) {
    return a.id == b.id && a.problem == b.problem && a.status == b.status && a.currentCycle == b.currentCycle &&
           a.currentRound == b.currentRound && a.teacherFeedbacks == b.teacherFeedbacks &&
           a.finalScore == b.finalScore && a.terminationReason == b.terminationReason &&
           a.argumentCount == b.argumentCount && a.sessionPath == b.sessionPath &&
           a.errorMessage == b.errorMessage && a.currentSolution == b.currentSolution;
}

} // namespace

std::optional<AppendPatch> findAppendPatch(const engine::Session& previous, const engine::Session& next) {
    if (!previous.messages || !next.messages) return std::nullopt;
    const auto& before = *previous.messages;
    const auto& after = *next.messages;
    if (before.size() != after.size() || before.empty()) return std::nullopt;
    if (!sameApartFromMessages(previous, next)) return std::nullopt;
    for (auto i = after.size(); i-- > 0;) {
        if (before[i] == after[i]) continue;
        const auto& old = *before[i];
        const auto& grown = *after[i];
        if (old.id != grown.id || old.agent != grown.agent || old.cycle != grown.cycle || old.round != grown.round ||
            old.timestamp != grown.timestamp)
            return std::nullopt;
        if (grown.text.size() < old.text.size() || grown.text.compare(0, old.text.size(), old.text) != 0)
            return std::nullopt;
        return AppendPatch{grown.id, grown.text.substr(old.text.size())};
    }
    return std::nullopt;
}

Json sessionSnapshot(const engine::LiveSessionState& state, std::uint64_t seq) {
    Json payload = Json::object();
    payload["seq"] = seq;
    payload["op"] = "snapshot";
    payload["session"] = state.session ? state.session->toJson() : Json(nullptr);
    payload["extensionPending"] = state.extensionResolver != nullptr;
    return payload;
}

SessionPatcher::SessionPatcher(engine::LiveSessionStore& store, EventHub& events) : m_store(store), m_events(events) {
    m_unsubscribe = m_store.subscribe(
        [this](const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
            onChange(next, previous);
        });
}

SessionPatcher::~SessionPatcher() {
    if (m_unsubscribe) m_unsubscribe();
}

Json SessionPatcher::snapshot() const { return sessionSnapshot(m_store.getState(), m_seq); }

void SessionPatcher::onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
    ++m_seq;
    if (next.session && previous.session && next.extensionResolver == previous.extensionResolver) {
        if (auto patch = findAppendPatch(*previous.session, *next.session)) {
            Json payload = Json::object();
            payload["seq"] = m_seq;
            payload["op"] = "append";
            payload["messageId"] = std::move(patch->messageId);
            payload["text"] = std::move(patch->text);
            m_events.emit("session:patch", payload);
            return;
        }
    }
    m_events.emit("session:patch", sessionSnapshot(next, m_seq));
}

} // namespace korrin::host
