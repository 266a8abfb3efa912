#pragma once
// The project's JSON value and how the system writes and reads JSON text: two-space indentation,
// one element or member per line, integral numbers without ".0", members in insertion order,
// NaN and infinities as null (as JSON.stringify writes them), and invalid UTF-8 replaced by
// U+FFFD instead of failing.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korrin {

using Json = nlohmann::ordered_json;

// JSON.stringify(value, null, 2).
std::string toJsonText(const Json& value);
// JSON.stringify(value): no white space, for request bodies and bridge messages.
std::string toJsonLine(const Json& value);
// A JSON string literal with JSON.stringify's escapes.
std::string quoteJson(std::string_view text);

// The deepest nesting of arrays and objects that parsing accepts. Copies, comparisons and the
// writers of a value recurse once per level, so deeper text from outside is refused before a tree
// is built: "Invalid JSON: nested deeper than 512 levels".
inline constexpr std::size_t kMaxJsonDepth = 512;

// Whether the text opens more than kMaxJsonDepth arrays and objects at once (brackets outside
// strings, one linear pass). On text the parser reads this is exactly its nesting.
bool jsonNestsTooDeep(std::string_view text);

// Parses JSON text (invalid UTF-8 replaced first). Throws Error with the parser's reason.
Json parseJson(std::string_view text);
// Parses JSON text, or gives none when it is not JSON (or nests too deep).
std::optional<Json> tryParseJson(std::string_view text);

// The value as a JavaScript number would print in a prompt or note ("85", "72.5", "NaN").
std::string jsonNumberText(const Json& number);

} // namespace korrin
