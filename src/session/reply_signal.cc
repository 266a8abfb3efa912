#include "session/reply_signal.h"

#include "core/text.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace korrin::session {
namespace {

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

// Where the white-space character that ends at `end` starts; none when the text before `end`
// ends in anything else. It looks at the bytes before `end` only, so a walk back over white space
// that reaches a point goes on from there as it would in any text that begins the same.
std::optional<std::size_t> whiteSpaceBefore(std::string_view text, std::size_t end) {
    if (end == 0) return std::nullopt;
    // The start of the last code point before `end`: back over at most three continuation bytes,
    // taken as one character only when they decode as one from there.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [codePoint, length] = codePointAt(text, start);
    // Not one whole character: the last byte stands alone as U+FFFD, never white space.
    if (start + length != end || !isJsWhiteSpace(codePoint)) return std::nullopt;
    return start;
}

// Cuts trailing white space; reads the text from its end, so a long reply costs no more than a
// short one.
void trimEnd(std::string& text) {
    std::size_t end = text.size();
    while (auto start = whiteSpaceBefore(text, end)) end = *start;
    text.resize(end);
}

bool isContinuationByte(std::string_view text, std::size_t pos) {
    return pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80;
}

// Whether the character at `pos` is cut by the end of the text and may still be completed: its
// lead byte asks for more bytes than there are, and those there are continue it.
bool isCutByEnd(std::string_view text, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t length = 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    if (pos + length <= text.size()) return false;
    for (auto i = pos + 1; i < text.size(); ++i)
        if (!isContinuationByte(text, i)) return false;
    return true;
}

// Where the text's end could begin `literal` (a proper prefix of it stands there), at or after
// `from`; none when it cannot. The literals here repeat no character, so only one place can.
std::size_t cutLiteralAt(std::string_view text, std::size_t from, std::string_view literal) {
    const auto begin = std::max(from, text.size() >= literal.size() ? text.size() - literal.size() + 1 : 0);
    for (auto at = begin; at < text.size(); ++at)
        if (literal.starts_with(text.substr(at))) return at;
    return std::string_view::npos;
}

// Whether the text ends, or would end, before a part is decided.
enum class TextEnd { MayGrow, Final };

// How far a "SIGNAL:" part has been read (see signalPartEnd).
struct PartScan {
    enum Outcome { Part, NoPart, Undecided } outcome;
    std::size_t to;  // one past the part's "]", or where reading stopped when undecided
    bool inBracket;  // the part's "[" came before `to`
};

// signalPartEnd for a text that may grow: reads on from `from` (just after "SIGNAL:", or where an
// earlier read stopped, in or before the bracket) and stops undecided where more text could still
// make a part or spoil it.
PartScan scanSignalPart(std::string_view text, std::size_t from, bool inBracket, TextEnd end) {
    const bool mayGrow = end == TextEnd::MayGrow;
    std::size_t pos = from;
    if (!inBracket) {
        while (pos < text.size()) {
            if (mayGrow && isCutByEnd(text, pos)) return {PartScan::Undecided, pos, false};
            auto [codePoint, length] = codePointAt(text, pos);
            if (!isJsWhiteSpace(codePoint)) break;
            pos += length;
        }
        if (pos >= text.size()) return {mayGrow ? PartScan::Undecided : PartScan::NoPart, pos, false};
        if (text[pos] != '[') return {PartScan::NoPart, pos, false};
        ++pos;
    }
    while (pos < text.size()) {
        if (text[pos] == ']') return {PartScan::Part, pos + 1, true};
        if (mayGrow && isCutByEnd(text, pos)) return {PartScan::Undecided, pos, true};
        auto [codePoint, length] = codePointAt(text, pos);
        if (isLineTerminator(codePoint)) return {PartScan::NoPart, pos, true};
        pos += length;
    }
    return {mayGrow ? PartScan::Undecided : PartScan::NoPart, pos, true};
}

// removeSignalParts over a text that may grow: `start` is the literal a part begins with. Every
// decided piece goes to `out`; `text` keeps the undecided rest, from the start of the part (or of
// the literal) that is not decided yet, with how far that part has been read.
void removeDecidedParts(std::string& text, std::string_view start, std::size_t& readTo, bool& inBracket,
                        std::string& out, TextEnd end) {
    std::size_t pos = 0;     // everything before it is decided
    std::size_t search = 0;  // where to look for the next part
    while (true) {
        const auto at = text.find(start, search);
        if (at == std::string::npos) break;
        // A part read before resumes where its reading stopped.
        const bool resume = at == 0 && readTo > 0;
        auto scan = scanSignalPart(text, resume ? readTo : at + start.size(), resume && inBracket, end);
        if (scan.outcome == PartScan::Undecided) {
            out.append(text, pos, at - pos);
            text.erase(0, at);
            readTo = scan.to - at;
            inBracket = scan.inBracket;
            return;
        }
        readTo = 0;
        search = at + 1;
        if (scan.outcome == PartScan::NoPart) continue;
        out.append(text, pos, at - pos);
        pos = search = scan.to;
    }
    readTo = 0;
    const auto cut = end == TextEnd::MayGrow ? cutLiteralAt(text, search, start) : std::string::npos;
    if (cut == std::string::npos) {
        out.append(text, pos);
        text.clear();
        return;
    }
    out.append(text, pos, cut - pos);
    text.erase(0, cut);
}

// The longest token less one character: a token that ends in the next chunk began in this many
// bytes at most.
constexpr std::size_t kTokenReach = SignalToken::readyForReview.size() - 1;

// Removes the first token of a text that may grow; `removed` says it has been. Without a token, a
// token's beginning at the end stays in `text`.
void removeDecidedToken(std::string& text, bool& removed, std::string& out, TextEnd end) {
    if (auto first = leftmostSignal(text)) {
        out.append(text, 0, first->first);
        out.append(text, first->first + first->second.size());
        text.clear();
        removed = true;
        return;
    }
    // A token has one "[", at its start: only the last "[" can begin one.
    std::size_t cut = std::string::npos;
    const auto open = text.rfind('[');
    if (end == TextEnd::MayGrow && open != std::string::npos && text.size() - open <= kTokenReach) {
        const auto rest = std::string_view(text).substr(open);
        for (const auto& signal : kSignals)
            if (signal.token.starts_with(rest)) cut = open;
    }
    if (cut == std::string::npos) {
        out.append(text);
        text.clear();
        return;
    }
    out.append(text, 0, cut);
    text.erase(0, cut);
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
    if (const auto* signal = signalInfo(token)) return signal->label;
    return std::nullopt;
}

BodySplice bodySplice(std::string_view before, std::string_view after) {
    const auto shorter = std::min(before.size(), after.size());
    const auto mismatch = std::mismatch(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(shorter), after.begin());
    std::size_t same = static_cast<std::size_t>(mismatch.first - before.begin());
    // Never split a character: its bytes stay or go together.
    while (same > 0 && (isContinuationByte(before, same) || isContinuationByte(after, same))) --same;
    return BodySplice{utf16Length(before.substr(0, same)), std::string(after.substr(same))};
}

void GrowingReply::PartRemover::feed(std::string_view input, std::string& out) {
    m_pending.append(input);
    removeDecidedParts(m_pending, m_start, m_readTo, m_inBracket, out, TextEnd::MayGrow);
}

void GrowingReply::PartRemover::finish(std::string_view input, std::string& out) const {
    std::string text = m_pending;
    text.append(input);
    auto readTo = m_readTo;
    auto inBracket = m_inBracket;
    removeDecidedParts(text, m_start, readTo, inBracket, out, TextEnd::Final);
}

void GrowingReply::TokenRemover::feed(std::string_view input, std::string& out) {
    if (m_removed) {
        out.append(input);
        return;
    }
    m_pending.append(input);
    removeDecidedToken(m_pending, m_removed, out, TextEnd::MayGrow);
}

void GrowingReply::TokenRemover::finish(std::string_view input, std::string& out) const {
    if (m_removed) {
        out.append(input);
        return;
    }
    std::string text = m_pending;
    text.append(input);
    bool removed = false;
    removeDecidedToken(text, removed, out, TextEnd::Final);
}

GrowingReply::GrowingReply(std::string_view text) { append(text); }

BodySplice GrowingReply::append(std::string_view chunk) {
    findSignal(chunk);
    // The same three steps as parseSignal, each fed only what the one before decided.
    std::string lineless;
    std::string partless;
    m_lineParts.feed(chunk, lineless);
    m_parts.feed(lineless, partless);
    const auto settledBefore = m_settled;
    m_text.resize(m_settled);
    m_token.feed(partless, m_text);
    m_settled = m_text.size();
    // Then what the undecided rest gives if the reply ends here.
    std::string linelessRest;
    std::string partlessRest;
    m_lineParts.finish({}, linelessRest);
    m_parts.finish(linelessRest, partlessRest);
    m_token.finish(partlessRest, m_text);

    const auto shown = shownLength();
    // Both bodies begin with the text that was settled before this chunk, as far as they reach.
    const auto same = std::min({settledBefore, m_body.size(), shown});
    return spliceTo(std::string_view(m_text).substr(0, shown), same);
}

void GrowingReply::findSignal(std::string_view chunk) {
    if (m_signal) return;
    // Tokens cannot overlap (each has one "[", at its start), so the leftmost one that ends in
    // this chunk is the leftmost of the whole text.
    m_signalWindow.append(chunk);
    if (auto found = leftmostSignal(m_signalWindow)) {
        m_signal = found->second;
        m_signalWindow.clear();
    } else if (m_signalWindow.size() > kTokenReach) {
        m_signalWindow.erase(0, m_signalWindow.size() - kTokenReach);
    }
}

std::size_t GrowingReply::shownLength() {
    // trimEnd's walk back, which jumps from the point it reached last time in the settled text to
    // where it ended then: the bytes before that point have not changed since.
    std::size_t end = m_text.size();
    std::optional<std::size_t> firstSettled;
    while (true) {
        if (end <= m_settled && !firstSettled) firstSettled = end;
        if (end == m_trimFrom && m_trimFrom > 0) {
            end = m_trimTo;
            break;
        }
        auto start = whiteSpaceBefore(m_text, end);
        if (!start) break;
        end = *start;
    }
    if (firstSettled) {
        m_trimFrom = *firstSettled;
        m_trimTo = end;
    }
    return end;
}

BodySplice GrowingReply::spliceTo(std::string_view next, std::size_t sameUpTo) {
    // bodySplice's rule, comparing from where the two bodies are known to agree.
    const auto shorter = std::min(m_body.size(), next.size());
    std::size_t same = sameUpTo;
    while (same < shorter && m_body[same] == next[same]) ++same;
    while (same > 0 && (isContinuationByte(m_body, same) || isContinuationByte(next, same))) --same;
    // Counting the code units of what goes rather than of what stays: both bodies split at a
    // character boundary there.
    BodySplice splice{m_bodyUnits - utf16Length(std::string_view(m_body).substr(same)), std::string(next.substr(same))};
    m_body.resize(same);
    m_body.append(splice.tail);
    m_bodyUnits = splice.from + utf16Length(splice.tail);
    return splice;
}

} // namespace korrin::session
