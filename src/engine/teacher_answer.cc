/*
 * Turns the text a teacher model answers with into an evaluation record. teacherFeedbackFromAnswer
 * cuts out the span between the outermost braces, measures its nesting, parses it and hands the
 * object to teacherFeedbackFromJson, which converts score and approval by JavaScript's rules and
 * keeps the other members largely as they came. When a step before that conversion fails, the
 * reason is logged and a fixed record with score 0 takes its place. A list given as a number is
 * first joined to a text, which is then read like any other text.
 */
#include "engine/teacher_answer.h"

#include "core/log.h"
#include "core/text.h"
#include "session/session_labels.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace korrin::engine {

using session::TeacherFeedback;

namespace {

constexpr std::string_view kUserMessageTemplate = "Problem: {problem}\n\nLösung:\n{solution}";
constexpr std::string_view kFallbackFeedback = "JSON-Parsing fehlgeschlagen.";
constexpr std::string_view kFallbackMissingAspect = "Parsing-Fehler";

// Marks a value that is no number; 0 could not, because an empty text properly converts to 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Deeper answers are not taken: a record holds its JSON values as they came, and copying or
// writing a value nested thousands of levels deep would exhaust the stack. No evaluation needs
// more than a few levels.
constexpr int kDeepestAnswer = 256;

// How deeply the lists and objects of a JSON text nest (brackets inside texts do not count).
int nestingDepth(std::string_view text) {
    // A loop instead of recursion, so measuring costs no extra stack however deep the text is.
    // {"a":[1,"]"]} gives 2: the bracket inside the quotes is skipped.
    int depth = 0, deepest = 0;
    bool inText = false, escaped = false;
    for (char c : text) {
        if (inText) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inText = false;
        } else if (c == '"') {
            inText = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

bool isDigitIn(char c, int radix) {
    if (radix <= 10) return c >= '0' && c < '0' + radix;
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 0x, 0o and 0b literals: the digits rewritten as hexadecimal (exact for every length) and read
// with correct rounding, as JavaScript reads them.
double radixNumber(std::string_view digits, int radix) {
    if (digits.empty()) return kNaN;
    // Checked before the library sees the digits, because from_chars would also take a minus sign,
    // a point or an exponent: "0x-5" and "0x1.8" have to give NaN.
    for (char c : digits)
        if (!isDigitIn(c, radix)) return kNaN;
    std::string hex;
    if (radix == 16) {
        hex = digits;
    } else {
        const int bitsPerDigit = radix == 8 ? 3 : 1;
        std::string bits;
        for (char c : digits)
            for (int b = bitsPerDigit - 1; b >= 0; --b) bits += static_cast<char>('0' + (((c - '0') >> b) & 1));
        while (bits.size() % 4 != 0) bits.insert(bits.begin(), '0');
        // 0o17 gives the bits 001111, padded on the left to 00001111 so that the value stays the
        // same; the groups of four read 0 and f, and hexadecimal 0f is 15.
        for (std::size_t i = 0; i < bits.size(); i += 4)
            hex += "0123456789abcdef"[(bits[i] - '0') * 8 + (bits[i + 1] - '0') * 4 + (bits[i + 2] - '0') * 2 + (bits[i + 3] - '0')];
    }
    double value = 0;
    auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, std::chars_format::hex);
    if (error == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
    if (error != std::errc() || end != hex.data() + hex.size()) return kNaN;
    return value;
}

// StrDecimalLiteral: a sign, digits with an optional point (digits on at least one side), and an
// optional exponent; the whole text must be used.
double decimalNumber(std::string_view text) {
    // The form is checked by hand first, since from_chars alone would accept words such as "inf"
    // and "nan" and refuse a leading plus. "-2.5e1" gives -25 and "5." gives 5, while ".", "1e"
    // and "78 Punkte" give NaN.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::string_view rest = text.substr(i);
    if (rest == "Infinity") return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    std::size_t digits = 0, j = 0;
    while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++digits;
    if (j < rest.size() && rest[j] == '.') {
        ++j;
        while (j < rest.size() && rest[j] >= '0' && rest[j] <= '9') ++j, ++digits;
    }
    if (digits == 0) return kNaN;
    if (j < rest.size() && (rest[j] == 'e' || rest[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < rest.size() && (rest[k] == '+' || rest[k] == '-')) ++k;
        std::size_t expDigits = 0;
        while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k, ++expDigits;
        if (expDigits == 0) return kNaN;
        j = k;
    }
    if (j != rest.size()) return kNaN;
    std::string literal(rest);
    double value = 0;
    auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    // from_chars leaves the value untouched when the number is out of range, whether too large or
    // too small; strtod tells the two apart: "1e999" becomes infinity, "1e-999" becomes 0. It
    // needs the terminating null that the copy in literal provides.
    if (error == std::errc::result_out_of_range) value = std::strtod(literal.c_str(), nullptr); // ±inf or 0
    else if (error != std::errc() || end != literal.data() + literal.size()) return kNaN;
    return negative ? -value : value;
}

// JavaScript's String(value) for the elements of a list, as Array.prototype.join writes them.
std::string javascriptText(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null: return "";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::string: return value.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return jsonNumberText(value);
    case Json::value_t::array: {
        // Nested lists flatten into one comma-separated text and null leaves a gap: [1,[2,3]]
        // gives "1,2,3" and [null,5] gives ",5". The flag, not an empty text, tells the first
        // element, or that gap would lose its comma.
        std::string text;
        bool first = true;
        for (const auto& element : value) {
            if (!first) text += ',';
            first = false;
            text += javascriptText(element);
        }
        return text;
    }
    default: return "[object Object]";
    }
}

} // namespace

// The top-level member names in the sample JSON are the ones teacherFeedbackFromJson looks up; a
// name changed in one place only would make that member count as absent.
const std::string_view kTeacherSystemPrompt = "Du bist der Lehrer-Agent — Evaluator.\n\nBewerte die Lösung auf 5 Dimensionen (je 0–20). Score > 85 = implementierungsreif.\n\n1. Vollständigkeit: Alle Teilaspekte adressiert?\n2. Umsetzbarkeit: Konkret genug für direkte Implementierung?\n3. Robustheit: Hält unter Randbedingungen und Edge Cases?\n4. Tiefe/Originalität: Wirklich neu gedacht?\n5. Konsistenz: Keine internen Widersprüche?\n\nAntworte NUR mit diesem JSON:\n{\n  \"score\": <0-100>,\n  \"breakdown\": {\n    \"vollstaendigkeit\": <0-20>,\n    \"umsetzbarkeit\": <0-20>,\n    \"robustheit\": <0-20>,\n    \"tiefe\": <0-20>,\n    \"konsistenz\": <0-20>\n  },\n  \"approved\": <true|false>,\n  \"feedback\": \"<2-3 Sätze>\",\n  \"missing_aspects\": [\"<Aspekt>\"]\n}";

std::string teacherUserMessage(std::string_view problem, std::string_view solution) {
    return fillTemplate(kUserMessageTemplate, {{"{problem}", problem}, {"{solution}", solution}});
}

double javascriptNumberFromText(std::string_view text) {
    const std::string trimmed = trim(text);
    if (trimmed.empty()) return 0;
    // At least one character must follow the prefix: a bare "0x" falls through to decimalNumber
    // and gives NaN. So does "-0x10", since a sign is allowed in front of decimal forms only.
    // "0x1F" gives 31.
    if (trimmed.size() > 2 && trimmed[0] == '0') {
        switch (trimmed[1]) {
        case 'x': case 'X': return radixNumber(std::string_view(trimmed).substr(2), 16);
        case 'o': case 'O': return radixNumber(std::string_view(trimmed).substr(2), 8);
        case 'b': case 'B': return radixNumber(std::string_view(trimmed).substr(2), 2);
        default: break;
        }
    }
    return decimalNumber(trimmed);
}

double javascriptNumber(const Json& value) {
    switch (value.type()) {
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::string: return javascriptNumberFromText(value.get_ref<const std::string&>());
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::null: return 0;
    // [] becomes "" and so 0, [78] becomes 78, and [1,2] becomes "1,2", which is NaN.
    case Json::value_t::array: return javascriptNumberFromText(javascriptText(value));
    default: return kNaN;
    }
}

bool javascriptTruthy(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        // Negative zero equals 0 and is false too; NaN needs its own test because it compares
        // unequal to 0.
        return number != 0 && !std::isnan(number);
    }
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    default: return true; // lists and objects, empty ones included
    }
}

TeacherFeedback fallbackTeacherFeedback(int cycle) {
    TeacherFeedback feedback;
    feedback.score = 0;
    Json breakdown = Json::object();
    for (const auto& dimension : session::kTeacherDimensions) breakdown[std::string(dimension.key)] = 0;
    feedback.breakdown = std::move(breakdown);
    feedback.approved = false;
    feedback.feedbackText = Json(std::string(kFallbackFeedback));
    feedback.missingAspects = Json::array({std::string(kFallbackMissingAspect)});
    feedback.cycle = cycle;
    return feedback;
}

TeacherFeedback teacherFeedbackFromJson(const Json& answer, int cycle) {
    TeacherFeedback feedback;
    // Gives a pointer into the answer, or nullptr when the member is absent; a member holding JSON
    // null is still found. The difference matters for the score: absent gives NaN, null gives 0.
    auto member = [&](const char* key) -> const Json* {
        if (!answer.is_object()) return nullptr;
        auto it = answer.find(key);
        return it == answer.end() ? nullptr : &*it;
    };
    const Json* score = member("score");
    feedback.score = score ? javascriptNumber(*score) : kNaN;
    if (const Json* breakdown = member("breakdown")) feedback.breakdown = *breakdown;
    const Json* approved = member("approved");
    feedback.approved = approved && javascriptTruthy(*approved);
    if (const Json* text = member("feedback")) feedback.feedbackText = *text;
    const Json* missing = member("missing_aspects");
    // null, "", 0 and false become an empty list; another value is kept in its own form, so the
    // text "Kosten" stays a text and formatTeacherFeedback writes it as one aspect.
    feedback.missingAspects = missing && javascriptTruthy(*missing) ? *missing : Json::array();
    feedback.cycle = cycle;
    return feedback;
}

TeacherFeedback teacherFeedbackFromAnswer(std::string_view answer, int cycle) {
    // The answer is unusable: the session goes on with the fallback record; the log keeps why.
    auto unusable = [cycle](const std::string& why) {
        log::info("Teacher", "answer of cycle " + std::to_string(cycle + 1) + " not usable (" + why +
                                 "); the evaluation counts as failed with score 0");
        return fallbackTeacherFeedback(cycle);
    };
    const std::string text = trim(answer);
    const auto first = text.find('{');
    if (first == std::string::npos) return unusable("no \"{\" in " + std::to_string(utf16Length(text)) + " characters");
    const auto last = text.rfind('}');
    if (last == std::string::npos || last < first) return unusable("no \"}\" after the first \"{\"");
    // Prose or a code fence around the object falls away: Gern: {"score":78} Ende leaves
    // {"score":78}. Braces are not matched in pairs, so one in the surrounding prose widens the
    // span.
    const std::string_view slice = std::string_view(text).substr(first, last - first + 1);
    // Has to come before parsing and copying, which the limit is there to protect; a depth of
    // exactly 256 still passes.
    if (nestingDepth(slice) > kDeepestAnswer)
        return unusable("nested deeper than " + std::to_string(kDeepestAnswer) + " levels");
    std::optional<Json> parsed;
    try {
        parsed = parseJson(slice);
    } catch (const std::exception& e) {
        // Besides its parse errors the JSON parser throws for numbers beyond the range of a double.
        return unusable(e.what());
    }
    if (!parsed->is_object()) return unusable("not a JSON object");
    return teacherFeedbackFromJson(*parsed, cycle);
}

} // namespace korrin::engine
