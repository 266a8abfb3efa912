#pragma once
// Text helpers with the semantics the rest of the system relies on: lengths and cuts in UTF-16
// code units, JavaScript's white space for trimming, full Unicode lower-casing, numbers in their
// shortest decimal form, halves rounded upwards, "de-DE" dates, and the filling of the system's
// text templates. Strings are UTF-8 in memory; invalid bytes are read as U+FFFD, never as a
// failure.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace korrin {

// A streaming UTF-8 decoder (the WHATWG algorithm): each maximal invalid subpart becomes U+FFFD,
// and a sequence split between two calls is held back until the next one.
class Utf8Decoder {
public:
    // Returns the valid UTF-8 text of the bytes so far; with flush, an unfinished sequence at the
    // end becomes U+FFFD and the decoder starts afresh.
    std::string decode(std::string_view bytes, bool flush = false);

private:
    std::uint32_t m_codePoint = 0;
    int m_bytesNeeded = 0;
    int m_bytesSeen = 0;
    std::uint8_t m_lowerBoundary = 0x80;
    std::uint8_t m_upperBoundary = 0xBF;
};

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);
void appendUtf8(std::string& out, std::uint32_t codePoint);

// Number of UTF-16 code units of the text (what JavaScript's `length` gives).
std::size_t utf16Length(std::string_view text);
// The first `units` UTF-16 code units of the text. A cut through a surrogate pair keeps the lone
// high surrogate as U+FFFD, as a JavaScript string cut and then encoded would.
std::string utf16Prefix(std::string_view text, std::size_t units);

// JavaScript's white space and line terminators.
bool isJsWhiteSpace(std::uint32_t codePoint);
std::string trim(std::string_view text);
// The text on one line for a terminal row: line feeds, carriage returns and tabs become spaces,
// the ends are trimmed, and a line longer than `characters` UTF-16 units is cut with "…" in them.
std::string oneLine(std::string_view text, std::size_t characters);

// Full Unicode lower-casing, locale independent (JavaScript's toLowerCase).
std::string toLowerCase(std::string_view text);

// A number as JavaScript prints it: 85, 72.5, 0.30000000000000004, 1e+21, 5e-7, NaN, Infinity;
// -0 prints as 0.
std::string numberToString(double value);
// JavaScript's Math.round: the nearest integer, halves upwards (2.5 → 3, -2.5 → -2).
double roundHalfUp(double value);

// Milliseconds since 1970-01-01 UTC.
std::int64_t nowMs();
// "de-DE" short forms in local time: "14.3.2025", "09:05:33", "14.3.2025, 09:05:33".
std::string formatDateDe(std::int64_t epochMs);
std::string formatTimeDe(std::int64_t epochMs);
std::string formatDateTimeDe(std::int64_t epochMs);

// A placeholder as it stands in a template ("{problem}") and the text that replaces it.
using TemplateValue = std::pair<std::string_view, std::string_view>;

// Fills a template in one pass from left to right: every occurrence of a placeholder is replaced
// and reading goes on after the inserted text, so a value that contains a placeholder (a problem
// that quotes a template, say) stays as it is. Placeholders without a value stay as written;
// where two start at the same place, the first listed wins; an empty placeholder never matches.
std::string fillTemplate(std::string_view templateText, std::span<const TemplateValue> values);
inline std::string fillTemplate(std::string_view templateText, std::initializer_list<TemplateValue> values) {
    return fillTemplate(templateText, std::span<const TemplateValue>(values.begin(), values.size()));
}

} // namespace korrin
