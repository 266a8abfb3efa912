/*
 * Decodes, measures, cuts and formats text with results that match JavaScript's strings and
 * numbers. Most of the text functions rest on forEachCodePoint, which walks a whole text and hands
 * code points with their byte ranges to a callback; appendUtf8 turns code points back into bytes.
 * Utf8Decoder applies the same rules to input that arrives in pieces and keeps the unfinished
 * sequence in its members, so one decoder serves one stream. The number, date and template
 * functions keep nothing between calls.
 */
#include "core/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace korrin {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Calls visit(codePoint, byteBegin, byteEnd) for each code point of the text, invalid
// subparts as U+FFFD. The decoder logic is the same as Utf8Decoder's, on a whole text.
template <typename Visit>
void forEachCodePoint(std::string_view text, Visit&& visit) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        auto byte = static_cast<std::uint8_t>(text[i]);
        std::size_t start = i;
        if (byte < 0x80) {
            ++i;
            // A visitor that returns false ends the walk, which lets callers stop early.
            if (!visit(byte, start, i)) return;
            continue;
        }
        int needed = 0;
        std::uint32_t cp = 0;
        // The range allowed for the next byte. Only the first continuation byte can have a
        // narrower one: after E0 and F0 it keeps out overlong forms, after ED the surrogates, and
        // after F4 anything above U+10FFFF.
        std::uint8_t lower = 0x80, upper = 0xBF;
        if (byte >= 0xC2 && byte <= 0xDF) {
            needed = 1;
            cp = byte & 0x1F;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            if (byte == 0xE0) lower = 0xA0;
            if (byte == 0xED) upper = 0x9F;
            needed = 2;
            cp = byte & 0x0F;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            if (byte == 0xF0) lower = 0x90;
            if (byte == 0xF4) upper = 0x8F;
            needed = 3;
            cp = byte & 0x07;
        } else {
            // Stray continuation bytes, C0, C1 and F5 to FF cannot begin a sequence, so one byte
            // becomes one U+FFFD.
            ++i;
            if (!visit(kReplacement, start, i)) return;
            continue;
        }
        ++i;
        bool valid = true;
        for (int seen = 0; seen < needed; ++seen) {
            if (i >= n) {
                valid = false;
                break;
            }
            auto next = static_cast<std::uint8_t>(text[i]);
            // The offending byte is not consumed, as it may begin the next character: E2 82 41
            // gives one U+FFFD for the first two bytes and then "A".
            if (next < lower || next > upper) {
                valid = false;
                break;
            }
            lower = 0x80;
            upper = 0xBF;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the
            // euro sign.
            cp = (cp << 6) | (next & 0x3F);
            ++i;
        }
        if (!visit(valid ? cp : kReplacement, start, i)) return;
    }
}

} // namespace

// Picks the shortest form by size, so 0x20AC becomes E2 82 AC. The code point is not checked; the
// decoders here pass only valid ones or U+FFFD.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns only the text completed by this call. E2 82 gives an empty string, and AC in the next
// call then gives the euro sign.
std::string Utf8Decoder::decode(std::string_view bytes, bool flush) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (m_bytesNeeded == 0) {
            if (byte < 0x80) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                m_bytesNeeded = 1;
                m_codePoint = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) m_lowerBoundary = 0xA0;
                if (byte == 0xED) m_upperBoundary = 0x9F;
                m_bytesNeeded = 2;
                m_codePoint = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) m_lowerBoundary = 0x90;
                if (byte == 0xF4) m_upperBoundary = 0x8F;
                m_bytesNeeded = 3;
                m_codePoint = byte & 0x07;
            } else {
                appendUtf8(out, kReplacement);
            }
            continue;
        }
        if (byte < m_lowerBoundary || byte > m_upperBoundary) {
            *this = Utf8Decoder();
            appendUtf8(out, kReplacement);
            // The loop's ++i brings the same byte back, now with no sequence open, so it cannot be
            // sent back twice. At i = 0, when the sequence began in an earlier call, the unsigned
            // index wraps round and returns to 0.
            --i; // the byte starts afresh
            continue;
        }
        // A narrowed range holds for the first continuation byte only.
        m_lowerBoundary = 0x80;
        m_upperBoundary = 0xBF;
        m_codePoint = (m_codePoint << 6) | (byte & 0x3F);
        if (++m_bytesSeen == m_bytesNeeded) {
            appendUtf8(out, m_codePoint);
            *this = Utf8Decoder();
        }
    }
    if (flush && m_bytesNeeded != 0) {
        *this = Utf8Decoder();
        appendUtf8(out, kReplacement);
    }
    return out;
}

std::string sanitizeUtf8(std::string_view text) {
    // Fast path: most texts are valid, and then the copy is the answer.
    bool valid = true;
    forEachCodePoint(text, [&](std::uint32_t cp, std::size_t begin, std::size_t end) {
        // A U+FFFD that really stands in the text is valid, so its bytes are compared to tell it
        // from a replaced sequence. The walk ends at the first invalid one.
        if (cp == kReplacement && text.substr(begin, end - begin) != "\xEF\xBF\xBD") valid = false;
        return valid;
    });
    if (valid) return std::string(text);
    std::string out;
    // A replacement takes three bytes and may stand for a single one, so the result can outgrow
    // the input; the string then grows by itself.
    out.reserve(text.size() + 8);
    forEachCodePoint(text, [&](std::uint32_t cp, std::size_t, std::size_t) {
        appendUtf8(out, cp);
        return true;
    });
    return out;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    forEachCodePoint(text, [&](std::uint32_t cp, std::size_t, std::size_t) {
        // Code points from U+10000 up take a surrogate pair in UTF-16.
        units += cp >= 0x10000 ? 2 : 1;
        return true;
    });
    return units;
}

std::string utf16Prefix(std::string_view text, std::size_t units) {
    std::string out;
    std::size_t taken = 0;
    forEachCodePoint(text, [&](std::uint32_t cp, std::size_t, std::size_t) {
        std::size_t width = cp >= 0x10000 ? 2 : 1;
        if (taken + width > units) {
            // Cutting "a😀" to 2 units: "a" takes one, the emoji needs two, and the one unit left
            // becomes U+FFFD. With units = 0 nothing is added.
            if (taken < units) appendUtf8(out, kReplacement); // half of a surrogate pair
            return false;
        }
        appendUtf8(out, cp);
        taken += width;
        return taken < units;
    });
    return out;
}

bool isJsWhiteSpace(std::uint32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        // The range of typographic spaces; U+200B, the zero width space, lies just outside and is
        // not white space here.
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim(std::string_view text) {
    std::size_t begin = std::string_view::npos;
    std::size_t end = 0;
    forEachCodePoint(text, [&](std::uint32_t cp, std::size_t b, std::size_t e) {
        if (!isJsWhiteSpace(cp)) {
            if (begin == std::string_view::npos) begin = b;
            // Moves on with every character that is not white space, so inner spaces stay and only
            // the trailing ones fall outside.
            end = e;
        }
        return true;
    });
    if (begin == std::string_view::npos) return {};
    return sanitizeUtf8(text.substr(begin, end - begin));
}

std::string oneLine(std::string_view text, std::size_t characters) {
    std::string line;
    // Going byte by byte cannot damage other characters, because these values never occur inside a
    // multi-byte UTF-8 sequence. A "\r\n" becomes two spaces.
    for (char c : text) line += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    line = trim(line);
    // The "…" is itself one UTF-16 unit, hence the minus one: "abcdefg" with 5 characters becomes
    // "abcd…".
    return utf16Length(line) > characters ? utf16Prefix(line, characters - 1) + "…" : line;
}

std::string toLowerCase(std::string_view text) {
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the user's language out of it: "I" becomes "i" under Turkish settings
    // too.
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::string numberToString(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Also true for -0, which therefore loses its sign.
    if (value == 0) return "0";

    // The shortest digits that read back as the same double, in scientific form "d.ddde±x".
    std::array<char, 64> buffer{};
    // The longest such form of a double has 24 characters, so the buffer always suffices.
    auto [ptr, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    std::string_view sci(buffer.data(), static_cast<std::size_t>(ptr - buffer.data()));
    bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    auto ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    int exponent = std::stoi(std::string(sci.substr(ePos + 1)));

    // JavaScript's Number::toString: k digits, decimal point after position n.
    const int k = static_cast<int>(digits.size());
    // For 72.5 the scientific form is 7.25e+01, so the digits are 725, k = 3 and n = 2.
    const int n = exponent + 1;
    std::string out = negative ? "-" : "";
    if (k <= n && n <= 21) {
        // Whole numbers: 1e20 has k = 1 and n = 21, so 20 zeros follow the 1.
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 725 with n = 2 gives 72.5.
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions: 0.05 has the digit 5 and n = -1, so one zero goes between "0." and the
        // 5.
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // Everything else is printed with an exponent of n - 1: 1e21 has n = 22 and gives "1e+21",
        // 5e-7 has n = -6 and gives "5e-7".
        out += digits.substr(0, 1);
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += n - 1 >= 0 ? '+' : '-';
        out += std::to_string(std::abs(n - 1));
    }
    return out;
}

double roundHalfUp(double value) {
    if (!std::isfinite(value)) return value;
    double floor = std::floor(value);
    // The fraction is compared instead of adding 0.5 first, because that sum can itself round up:
    // 0.49999999999999994 + 0.5 is 1 in doubles. For -2.5 the floor is -3 and the fraction 0.5, so
    // the result is -2.
    double result = value - floor >= 0.5 ? floor + 1 : floor;
    // Math.round keeps the sign of a negative value that rounds to zero.
    if (result == 0 && std::signbit(value)) return -0.0;
    return result;
}

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

namespace {
std::tm localTime(std::int64_t epochMs) {
    // Integer division cuts towards zero, so times before 1970 are shifted first to round down: -1
    // ms gives second -1, not 0.
    std::time_t seconds = static_cast<std::time_t>(epochMs >= 0 ? epochMs / 1000 : (epochMs - 999) / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}
} // namespace

std::string formatDateDe(std::int64_t epochMs) {
    auto t = localTime(epochMs);
    char buffer[32];
    // tm_mon counts from 0 and tm_year from 1900.
    std::snprintf(buffer, sizeof buffer, "%d.%d.%d", t.tm_mday, t.tm_mon + 1, t.tm_year + 1900);
    return buffer;
}

std::string formatTimeDe(std::int64_t epochMs) {
    auto t = localTime(epochMs);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return buffer;
}

std::string formatDateTimeDe(std::int64_t epochMs) { return formatDateDe(epochMs) + ", " + formatTimeDe(epochMs); }

std::string fillTemplate(std::string_view templateText, std::span<const TemplateValue> values) {
    constexpr auto none = std::string_view::npos;
    // The next place of each placeholder; looked up again only once reading has passed it, so a
    // template is searched about once per placeholder.
    std::vector<std::size_t> next(values.size());
    std::size_t valueBytes = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        next[i] = values[i].first.empty() ? none : templateText.find(values[i].first);
        valueBytes += values[i].second.size();
    }
    std::string out;
    out.reserve(templateText.size() + valueBytes);
    std::size_t at = 0;
    for (;;) {
        std::size_t nearest = none;
        const TemplateValue* match = nullptr;
        for (std::size_t i = 0; i < values.size(); ++i) {
            // A place before the reading position was inside the text just replaced, so the search
            // is repeated from there. Once a placeholder is not found it is never looked up again.
            if (next[i] != none && next[i] < at) next[i] = templateText.find(values[i].first, at);
            // The strict comparison lets the first listed win a tie. npos is the largest value, so
            // a placeholder that is not found can never match.
            if (next[i] < nearest) {
                nearest = next[i];
                match = &values[i];
            }
        }
        if (!match) break;
        out.append(templateText.substr(at, nearest - at));
        out.append(match->second);
        // Reading goes on in the template, never in the inserted value: "{a}-{b}" with a = "{b}"
        // and b = "x" gives "{b}-x". A matched placeholder is not empty, so the position always
        // advances.
        at = nearest + match->first.size();
    }
    out.append(templateText.substr(at));
    return out;
}

} // namespace korrin
