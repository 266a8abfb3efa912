/*
 * Converts between Json values and text. The writing side is one recursive function that appends
 * to a single string, with an indent of 2 for toJsonText and 0 for toJsonLine. The reading side
 * scans the nesting depth first and only then sanitizes and parses; parseJson reports bad input by
 * throwing Error, tryParseJson by returning nothing.
 */
#include "core/json.h"

#include "core/error.h"
#include "core/text.h"

#include <cmath>

namespace korrin {
namespace {

void appendQuoted(std::string& out, std::string_view raw) {
    std::string text = sanitizeUtf8(raw);
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

void appendNumber(std::string& out, const Json& value) {
    // Integers stay clear of double, which cannot hold every value above 2^53. The unsigned branch
    // is needed for values beyond the int64 range, such as 18446744073709551615.
    if (value.is_number_integer()) {
        out += value.is_number_unsigned() ? std::to_string(value.get<std::uint64_t>())
                                          : std::to_string(value.get<std::int64_t>());
        return;
    }
    double number = value.get<double>();
    // JSON has no notation for infinity or NaN, so both become null.
    out += std::isfinite(number) ? numberToString(number) : "null";
}

// Recurses once per nesting level, so stack use grows with the depth of the value. An indent of 0
// puts everything on one line without spaces; depth matters only when indent is positive.
void write(std::string& out, const Json& value, int indent, int depth) {
    const bool pretty = indent > 0;
    auto newline = [&](int level) {
        if (!pretty) return;
        out += '\n';
        out.append(static_cast<std::size_t>(level * indent), ' ');
    };
    switch (value.type()) {
    case Json::value_t::object: {
        // Returning early keeps an empty object as {} in the indented form too, where the line
        // breaks would otherwise split the braces.
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            appendQuoted(out, it.key());
            out += pretty ? ": " : ":";
            write(out, it.value(), indent, depth + 1);
        }
        // The closing brace goes back to the level of the line that opened it: with indent 2 and
        // depth 1, members get four spaces and the brace two.
        newline(depth);
        out += '}';
        return;
    }
    case Json::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            newline(depth + 1);
            write(out, element, indent, depth + 1);
        }
        newline(depth);
        out += ']';
        return;
    }
    case Json::value_t::string: appendQuoted(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: appendNumber(out, value); return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary: out += "null"; return;
    }
}

} // namespace

std::string toJsonText(const Json& value) {
    std::string out;
    write(out, value, 2, 0);
    return out;
}

std::string toJsonLine(const Json& value) {
    std::string out;
    write(out, value, 0, 0);
    return out;
}

std::string quoteJson(std::string_view text) {
    std::string out;
    appendQuoted(out, text);
    return out;
}

bool jsonNestsTooDeep(std::string_view text) {
    // Within the part of a text the parser accepts, strings begin and end exactly where this
    // scan sees them; past the first syntax error the parser builds nothing, so a miscount there
    // does no harm.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so the quote in \" does not end the string and brackets
            // after it are still taken as text.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            // Counts before comparing, so exactly kMaxJsonDepth open levels pass and one more is
            // refused.
            if (++depth > kMaxJsonDepth) return true;
            break;
        case ']':
        case '}':
            // A stray closing bracket must not wrap the unsigned counter round to a huge depth.
            if (depth > 0) --depth;
            break;
        default: break;
        }
    }
    return false;
}

Json parseJson(std::string_view text) {
    if (jsonNestsTooDeep(text))
        throw Error("Invalid JSON: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    try {
        return Json::parse(sanitizeUtf8(text));
    } catch (const Json::exception& e) {
        // parse_error, and out_of_range for numbers beyond double (1e400).
        throw Error(std::string("Invalid JSON: ") + e.what());
    }
}

std::optional<Json> tryParseJson(std::string_view text) {
    if (jsonNestsTooDeep(text)) return std::nullopt;
    // With false as the last argument, a syntax error yields a discarded value instead of an
    // exception. The valid text null is not discarded and comes back as a Json null, distinct from
    // nullopt.
    auto value = Json::parse(sanitizeUtf8(text), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Integers print as they do in toJsonText. Other numbers go straight to numberToString, without
// the null that appendNumber writes for non-finite ones, and a value that is no number gives NaN.
std::string jsonNumberText(const Json& number) {
    if (number.is_number_integer()) {
        std::string out;
        appendNumber(out, number);
        return out;
    }
    if (number.is_number()) return numberToString(number.get<double>());
    return "NaN";
}

} // namespace korrin
