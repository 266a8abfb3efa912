/*
 * Turns text into the id sequence a BERT-style encoder takes. Encoding first cleans and splits the
 * text into lower-case, accent-free words, then cuts each into the longest vocabulary pieces, and
 * finally frames the ids with the [CLS] and [SEP] markers. Text is handled as code points, not
 * bytes, so a cut can't fall inside a UTF-8 sequence. The vocabulary is filled at construction,
 * and encoding only reads it.
 */
#include "knowledge/wordpiece_tokenizer.h"

#include "core/error.h"
#include "core/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <fstream>

namespace korrin::knowledge {
namespace {

// Words longer than this become [UNK] whole, as the reference tokenizer does.
constexpr std::size_t kMaxCharsPerWord = 100;

// The space-separator category also covers characters such as the no-break space U+00A0 and the
// ideographic space U+3000.
bool isWhitespace(UChar32 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || u_charType(c) == U_SPACE_SEPARATOR;
}

bool isControl(UChar32 c) {
    // Unicode classes these three as control characters, so they must be let through first.
    // Otherwise cleaning would drop them and "a\tb" would become the single word "ab".
    if (c == '\t' || c == '\n' || c == '\r') return false;
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE: return true;
    default: return false;
    }
}

bool isPunctuation(UChar32 c) {
    // The ASCII ranges are spelled out because Unicode counts characters such as $, +, < and ^ as
    // symbols, not punctuation.
    if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) return true;
    return u_ispunct(c);
}

// Covers ideographs only. Hiragana, Katakana and Hangul syllables lie outside these ranges and
// stay joined in words.
bool isCjk(UChar32 c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::vector<UChar32> codePoints(const icu::UnicodeString& text) {
    std::vector<UChar32> out;
    for (int32_t i = 0; i < text.length();) {
        UChar32 c = text.char32At(i);
        out.push_back(c);
        // ICU strings hold UTF-16 units, so a character above U+FFFF advances the index by two.
        i += U16_LENGTH(c);
    }
    return out;
}

std::string toUtf8(const std::vector<UChar32>& cps) {
    std::string out;
    for (auto c : cps) appendUtf8(out, static_cast<std::uint32_t>(c));
    return out;
}

} // namespace

WordpieceTokenizer::WordpieceTokenizer(const std::filesystem::path& vocabFile, std::size_t maxLength)
    : m_maxLength(maxLength) {
    std::ifstream in(vocabFile, std::ios::binary);
    if (!in) throw Error("Cannot read the vocabulary " + vocabFile.string());
    std::vector<std::string> vocabulary;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A blank line is stored too and takes an id, so the ids of the pieces after it don't
        // shift. The first line has id 0.
        vocabulary.push_back(line);
    }
    *this = WordpieceTokenizer(std::move(vocabulary), maxLength);
}

WordpieceTokenizer::WordpieceTokenizer(std::vector<std::string> vocabulary, std::size_t maxLength)
    : m_vocabulary(std::move(vocabulary)), m_maxLength(maxLength) {
    // A piece listed twice takes its last line's id, as the reference loader does.
    for (std::size_t i = 0; i < m_vocabulary.size(); ++i) m_ids[m_vocabulary[i]] = static_cast<std::int32_t>(i);
    auto require = [&](const char* token) {
        auto it = m_ids.find(token);
        if (it == m_ids.end()) throw Error(std::string("The vocabulary has no ") + token);
        return it->second;
    };
    m_unk = require("[UNK]");
    m_cls = require("[CLS]");
    m_sep = require("[SEP]");
    // This also keeps `m_maxLength - 1` in encode from wrapping around at zero.
    if (m_maxLength < 2) throw Error("The maximum input length must leave room for [CLS] and [SEP]");
}

std::vector<std::string> WordpieceTokenizer::basicTokens(std::string_view text) const {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Clean: drop NUL, U+FFFD and control characters; every white space becomes a plain space;
    // CJK characters stand apart as words of their own.
    std::vector<UChar32> spaced;
    for (auto c : codePoints(unicode)) {
        if (c == 0 || c == 0xFFFD || isControl(c)) continue;
        if (isWhitespace(c)) {
            spaced.push_back(' ');
        } else if (isCjk(c)) {
            spaced.push_back(' ');
            spaced.push_back(c);
            spaced.push_back(' ');
        } else {
            spaced.push_back(c);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) throw Error("Unicode normalisation is not available");

    std::vector<std::string> tokens;
    std::vector<UChar32> word;
    // Finishes the collected word, which may yield several tokens: "Café!" gives "cafe" and "!",
    // and "don't" gives "don", "'" and "t". Does nothing for an empty word, so runs of spaces
    // leave no empty tokens.
    auto flushWord = [&] {
        if (word.empty()) return;
        // Lower-case, then strip accents: decompose and drop the combining marks.
        icu::UnicodeString lowered = icu::UnicodeString::fromUTF8(toLowerCase(toUtf8(word)));
        // NFD splits é into e and U+0301, which makes the accent a separate mark that the loop can
        // skip.
        icu::UnicodeString decomposed = nfd->normalize(lowered, status);
        std::vector<UChar32> current;
        for (auto c : codePoints(decomposed)) {
            if (u_charType(c) == U_NON_SPACING_MARK) continue;
            if (isPunctuation(c)) {
                if (!current.empty()) tokens.push_back(toUtf8(current));
                current.clear();
                tokens.push_back(toUtf8({c}));
            } else {
                current.push_back(c);
            }
        }
        if (!current.empty()) tokens.push_back(toUtf8(current));
        word.clear();
    };
    for (auto c : spaced) {
        if (c == ' ') flushWord();
        else word.push_back(c);
    }
    // The last word has no space after it to trigger the flush.
    flushWord();
    return tokens;
}

void WordpieceTokenizer::appendPieces(const std::string& word, std::vector<std::int32_t>& out) const {
    auto unicode = icu::UnicodeString::fromUTF8(word);
    auto cps = codePoints(unicode);
    if (cps.size() > kMaxCharsPerWord) {
        out.push_back(m_unk);
        return;
    }
    // Pieces are gathered apart from `out`, so a word that fails halfway adds one [UNK] and none
    // of its earlier pieces.
    std::vector<std::int32_t> pieces;
    std::size_t start = 0;
    while (start < cps.size()) {
        std::size_t end = cps.size();
        std::int32_t found = -1;
        // Tries the longest remaining stretch first and shortens it from the end. If the
        // vocabulary has "play" and "##ing" but no longer match, "playing" shrinks to "play", then
        // the search restarts at index 4 and finds "##ing".
        while (start < end) {
            std::string piece = (start > 0 ? "##" : "") +
                                toUtf8(std::vector<UChar32>(cps.begin() + static_cast<long>(start), cps.begin() + static_cast<long>(end)));
            auto it = m_ids.find(piece);
            if (it != m_ids.end()) {
                found = it->second;
                break;
            }
            --end;
        }
        if (found < 0) {
            out.push_back(m_unk);
            return;
        }
        pieces.push_back(found);
        start = end;
    }
    out.insert(out.end(), pieces.begin(), pieces.end());
}

// With a maximum length of 8 the limit is 7: [CLS] and up to six pieces, then [SEP]. Empty text
// gives just the two markers.
std::vector<std::int32_t> WordpieceTokenizer::encode(std::string_view text) const {
    std::vector<std::int32_t> ids{m_cls};
    const std::size_t limit = m_maxLength - 1; // room for [SEP]
    for (const auto& word : basicTokens(text)) {
        if (ids.size() >= limit) break;
        appendPieces(word, ids);
    }
    // The check in the loop runs before a word is added, so the last word can overshoot; its
    // surplus pieces are cut here, possibly in mid-word.
    if (ids.size() > limit) ids.resize(limit);
    ids.push_back(m_sep);
    return ids;
}

} // namespace korrin::knowledge
