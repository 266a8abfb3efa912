#include "host/session_patches.h"

#include "core/text.h"
#include "host/event_hub.h"

#include <algorithm>
#include <array>
#include <utility>

namespace korrin::host {
namespace {

struct SignalInfo {
    std::string_view token;
    std::string_view label;
};

// The four signal tokens an agent writes into its reply, with the labels of their badges.
constexpr std::array<SignalInfo, 4> kSignals{{
    {"[READY_FOR_REVIEW]", "Lösung bereit"},
    {"[ELABORATING]", "Denkt weiter"},
    {"[CHALLENGING]", "Hinterfragt"},
    {"[INNER_LOOP_DONE]", "Keine Einwände mehr"},
}};

constexpr std::string_view kSignalPrefix = "SIGNAL:";

// The code point that starts at `pos` and its length in bytes. A byte that starts no complete
// sequence counts as one U+FFFD, which is neither white space nor a line terminator.
std::pair<std::uint32_t, std::size_t> codePointAt(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) return {lead, 1};
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, value = lead & 0x1Fu;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, value = lead & 0x0Fu;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, value = lead & 0x07u;
    else return {0xFFFD, 1};
    if (pos + length > text.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) return {0xFFFD, 1};
        value = (value << 6) | (next & 0x3Fu);
    }
    return {value, length};
}

// The characters a regular expression's "." does not match.
bool isLineTerminator(std::uint32_t codePoint) {
    return codePoint == '\n' || codePoint == '\r' || codePoint == 0x2028 || codePoint == 0x2029;
}

// Where a "SIGNAL:" part starting at `pos` ends (one past its "]"): "SIGNAL:", any white space,
// "[", the fewest characters up to the first "]" on the same line. None when there is no such part.
std::optional<std::size_t> signalPartEnd(std::string_view text, std::size_t pos) {
    if (text.compare(pos, kSignalPrefix.size(), kSignalPrefix) != 0) return std::nullopt;
    pos += kSignalPrefix.size();
    while (pos < text.size()) {
        auto [codePoint, length] = codePointAt(text, pos);
        if (!isJsWhiteSpace(codePoint)) break;
        pos += length;
    }
    if (pos >= text.size() || text[pos] != '[') return std::nullopt;
    ++pos;
    while (pos < text.size()) {
        if (text[pos] == ']') return pos + 1;
        auto [codePoint, length] = codePointAt(text, pos);
        if (isLineTerminator(codePoint)) return std::nullopt;
        pos += length;
    }
    return std::nullopt;
}

// Removes every "SIGNAL: [..]" part, each with the line feed before it when `afterLineBreak`;
// a scan continues after each removed part, as a global replacement does. It jumps from one
// "SIGNAL:" to the next and copies the text between them whole, because it runs over the growing
// reply at every streamed chunk.
std::string removeSignalParts(std::string_view text, bool afterLineBreak) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;     // everything before it is decided
    std::size_t search = 0;  // where to look for the next "SIGNAL:"
    while (true) {
        const auto at = text.find(kSignalPrefix, search);
        if (at == std::string_view::npos) break;
        search = at + 1;
        std::size_t start = at;
        if (afterLineBreak) {
            if (at == 0 || at - 1 < pos || text[at - 1] != '\n') continue;
            start = at - 1;
        }
        auto end = signalPartEnd(text, at);
        if (!end) continue;
        out.append(text.substr(pos, start - pos));
        pos = *end;
        search = pos;
    }
    out.append(text.substr(pos));
    return out;
}

// The leftmost token in the text and where it stands.
std::optional<std::pair<std::size_t, std::string_view>> leftmostSignal(std::string_view text) {
    std::optional<std::pair<std::size_t, std::string_view>> found;
    for (const auto& signal : kSignals) {
        auto at = text.find(signal.token);
        if (at != std::string_view::npos && (!found || at < found->first)) found.emplace(at, signal.token);
    }
    return found;
}

// Cuts trailing white space; reads the text from its end, so a long reply costs no more than a
// short one.
void trimEnd(std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        // The start of the last code point before `end`: back over at most three continuation
        // bytes, taken as one character only when they decode as one from there.
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [codePoint, length] = codePointAt(text, start);
        if (start + length != end) {
            // Not one whole character: the last byte stands alone as U+FFFD, never white space.
            break;
        }
        if (!isJsWhiteSpace(codePoint)) break;
        end = start;
    }
    text.resize(end);
}

bool isContinuationByte(std::string_view text, std::size_t pos) {
    return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

// Every member of the session except the message list; a chunk changes none of them.
bool sameApartFromMessages(const engine::Session& a, const engine::Session& b) {
    return a.id == b.id && a.problem == b.problem && a.status == b.status && a.currentCycle == b.currentCycle &&
           a.currentRound == b.currentRound && a.teacherFeedbacks == b.teacherFeedbacks &&
           a.finalScore == b.finalScore && a.terminationReason == b.terminationReason &&
           a.argumentCount == b.argumentCount && a.sessionPath == b.sessionPath &&
           a.errorMessage == b.errorMessage && a.currentSolution == b.currentSolution;
}

void addSignalMembers(Json& json, const std::optional<std::string_view>& signal) {
    if (signal) {
        json["signal"] = std::string(*signal);
        json["signalLabel"] = std::string(*signalLabel(*signal));
    } else {
        json["signal"] = nullptr;
        json["signalLabel"] = nullptr;
    }
}

} // namespace

ParsedSignal parseSignal(std::string_view text) {
    ParsedSignal parsed;
    if (auto signal = leftmostSignal(text)) parsed.signal = signal->second;
    parsed.body = removeSignalParts(removeSignalParts(text, true), false);
    if (auto first = leftmostSignal(parsed.body)) parsed.body.erase(first->first, first->second.size());
    trimEnd(parsed.body);
    return parsed;
}

std::optional<std::string_view> signalLabel(std::string_view token) {
    for (const auto& signal : kSignals)
        if (signal.token == token) return signal.label;
    return std::nullopt;
}

Json messageJson(const engine::AgentMessage& message) {
    Json json = message.toJson();
    auto parsed = parseSignal(message.text);
    json["body"] = std::move(parsed.body);
    addSignalMembers(json, parsed.signal);
    return json;
}

BodySplice bodySplice(std::string_view before, std::string_view after) {
    const auto shorter = std::min(before.size(), after.size());
    const auto mismatch = std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(shorter), after.begin());
    std::size_t same = static_cast<std::size_t>(mismatch.first - before.begin());
    // Never split a character: its bytes stay or go together.
    while (same > 0 && (isContinuationByte(before, same) || isContinuationByte(after, same))) --same;
    return BodySplice{utf16Length(before.substr(0, same)), std::string(after.substr(same))};
}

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
        return AppendPatch{grown.id, grown.text.substr(old.text.size()), before[i], after[i]};
    }
    return std::nullopt;
}

Json sessionSnapshot(const engine::LiveSessionState& state, std::uint64_t seq) {
    Json payload = Json::object();
    payload["seq"] = seq;
    payload["op"] = "snapshot";
    if (state.session) {
        Json session = state.session->toJson();
        // The records' own form plus what the page shows of each reply.
        Json messages = Json::array();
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
    m_unsubscribe = m_store.subscribe(
        [this](const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
            onChange(next, previous);
        });
}

SessionPatcher::~SessionPatcher() {
    if (m_unsubscribe) m_unsubscribe();
}

Json SessionPatcher::snapshot() const { return sessionSnapshot(m_store.getState(), m_seq); }

Json SessionPatcher::appendPayload(AppendPatch patch) {
    // The body before this chunk: kept from the last chunk of the same record, else worked out.
    std::string before =
        patch.before == m_growingRecord ? std::move(m_growingBody) : parseSignal(patch.before->text).body;
    auto parsed = parseSignal(patch.after->text);
    auto splice = bodySplice(before, parsed.body);

    Json payload = Json::object();
    payload["seq"] = m_seq;
    payload["op"] = "append";
    payload["messageId"] = std::move(patch.messageId);
    payload["text"] = std::move(patch.text);
    payload["bodyFrom"] = splice.from;
    payload["bodyTail"] = std::move(splice.tail);
    addSignalMembers(payload, parsed.signal);

    m_growingRecord = std::move(patch.after);
    m_growingBody = std::move(parsed.body);
    return payload;
}

void SessionPatcher::onChange(const engine::LiveSessionState& next, const engine::LiveSessionState& previous) {
    ++m_seq;
    if (next.session && previous.session && next.extensionResolver == previous.extensionResolver) {
        if (auto patch = findAppendPatch(*previous.session, *next.session)) {
            m_events.emit("session:patch", appendPayload(std::move(*patch)));
            return;
        }
    }
    m_growingRecord.reset();
    m_growingBody.clear();
    m_events.emit("session:patch", sessionSnapshot(next, m_seq));
}

} // namespace korrin::host
