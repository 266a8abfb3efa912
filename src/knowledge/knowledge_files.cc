/*
 * Turns the text of a claim file or of the index into records in memory, and records back into
 * JSON text; it works on text alone and opens no file. A claim file first goes through
 * FastClaimReader, which writes its vectors straight into a VectorSink. If that gives up anywhere,
 * its entries are dropped and the general JSON parser reads the whole text again into a
 * VectorScratch. Both ways pass each member through applyMember, so a field follows the same rules
 * whichever reader met it. Odd content is reported as problem texts beside the records that could
 * be kept.
 */
#include "knowledge/knowledge_files.h"

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <set>
#include <utility>

namespace korrin::knowledge {
namespace {

// A value of a claim member, as far as the claim record cares about it.
struct MemberValue {
    // Other: an object, or an array that holds more than numbers.
    enum class Kind { String, Number, True, False, Null, NumberArray, Other } kind = Kind::Null;
    // Filled for a String only, as number is for a Number only; for the other kinds both keep
    // their defaults.
    std::string text;
    double number = 0;
    // For a NumberArray: where its numbers start in the scratch buffer, and how many there are.
    std::size_t offset = 0;
    // Stays 0 for an empty array, which therefore reads as a claim without a vector.
    std::size_t length = 0;
};

// JavaScript's truth of a value, as a stored "validated" is read.
bool truthy(const MemberValue& value) {
    // 0, NaN, the empty text and null count as false; the text "false" and the empty array []
    // count as true.
    switch (value.kind) {
    case MemberValue::Kind::String: return !value.text.empty();
    case MemberValue::Kind::Number: return value.number != 0 && !std::isnan(value.number);
    case MemberValue::Kind::True:
    case MemberValue::Kind::NumberArray:
    case MemberValue::Kind::Other: return true;
    case MemberValue::Kind::False:
    case MemberValue::Kind::Null: return false;
    }
    return false;
}

// Rounds to the nearest whole number, halves away from zero: 2.5 gives 3 and -2.5 gives -3. The
// limit of 9.2e18 lies just below the largest 64-bit value (about 9.22e18), so llround cannot
// leave its range; anything beyond it, an infinity or NaN gives 0.
std::int64_t toInteger(double value) {
    if (!std::isfinite(value) || std::fabs(value) > 9.2e18) return 0;
    return static_cast<std::int64_t>(std::llround(value));
}

// Fills one field of a stored claim from a member. Returns false when the value has a type the
// field cannot take (the field then stays empty).
bool applyMember(ClaimBlock::Entry& entry, std::string_view name, MemberValue& value,
                 std::shared_ptr<const std::string>& lastProblem) {
    using Kind = MemberValue::Kind;
    // Moves the text out of the value, so the value is spent afterwards. Any other kind clears the
    // field, even one that an earlier member of the same name had filled; null does so without
    // being reported as odd.
    auto text = [&](std::string& field) {
        if (value.kind == Kind::String) {
            field = std::move(value.text);
            return true;
        }
        field.clear();
        return value.kind == Kind::Null;
    };
    if (name == "id") return text(entry.id);
    if (name == "text") return text(entry.text);
    if (name == "agent") return text(entry.agent);
    if (name == "sessionId") return text(entry.sessionId);
    if (name == "sessionProblem") {
        // Every claim of a file repeats the session's problem; keep one copy of it.
        std::string problem;
        bool ok = text(problem);
        // The comparison is with the previous claim's problem only, so runs of equal problems
        // share one string: problems A, A, B, A make three strings, not two.
        if (!lastProblem || *lastProblem != problem) lastProblem = std::make_shared<const std::string>(std::move(problem));
        entry.sessionProblem = lastProblem;
        return ok;
    }
    if (name == "embedding") {
        // The offset is stored whatever the kind and means something only when the length is above
        // 0. A second "embedding" in one claim replaces the first, whose numbers stay in the
        // buffer unused.
        entry.vectorOffset = value.offset;
        entry.vectorLength = value.kind == Kind::NumberArray ? value.length : 0;
        return value.kind == Kind::NumberArray || value.kind == Kind::Null;
    }
    if (name == "timestamp") {
        // A number inside a text, such as "5", is not converted: the field becomes 0 and the claim
        // counts as odd. Null also gives 0 but is accepted.
        entry.timestamp = value.kind == Kind::Number ? toInteger(value.number) : 0;
        return value.kind == Kind::Number || value.kind == Kind::Null;
    }
    if (name == "teacherScore") {
        entry.teacherScore = value.kind == Kind::Number ? value.number : 0;
        return value.kind == Kind::Number || value.kind == Kind::Null;
    }
    if (name == "validated") {
        // The value is taken by its truth even when its type is wrong: 1 makes the claim validated
        // and still reports it as odd. Unlike in the other fields, null is reported here too.
        entry.validated = truthy(value);
        return value.kind == Kind::True || value.kind == Kind::False;
    }
    return true; // other members are not part of a stored claim
}

// Where the general reader collects the vectors of one file before they move into their block.
struct VectorScratch {
    // Grows while a file is read and may move in memory, which is why members refer to their
    // numbers by offset and not by pointer.
    std::vector<double> values;
    // Starts a new vector on an aligned position.
    std::size_t beginVector() {
        // The gap up to the aligned position is filled with zeros. If rows were aligned to 8
        // numbers, a vector of 5 would be followed by 3 zeros and the next would start at 8.
        values.resize(alignedLength(values.size()), 0.0);
        return values.size();
    }
};

// Where the fast reader writes the vectors of one file: memory reserved for the most numbers the
// text can hold (in the arena, or of its own), so that nothing is copied afterwards.
struct VectorSink {
    // Its owner keeps the memory alive that values points into. size and capacity count doubles,
    // not bytes, and size includes the padding between vectors.
    VectorArena::Region region;
    double* values = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;

    // Every number takes a digit and a separator, and every vector may start with padding.
    VectorSink(std::string_view text, VectorArena* arena) {
        // Counts every '[' in the text, also the outer one and those inside strings. The result
        // may be too high but not too low, which is all the reservation needs.
        std::size_t lists = 0;
        const char* end = text.data() + text.size();
        for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '[', static_cast<std::size_t>(end - p)))); ++p)
            ++lists;
        // A list of n numbers takes at least 2n - 1 characters, so half the text plus one covers
        // them all. For "[1,2,3]", 7 characters give 7 / 2 + 1 = 4 places for 3 numbers, besides
        // the allowance for padding. push relies on this bound.
        capacity = text.size() / 2 + 1 + kRowAlignment * (lists + 1);
        region = arena ? arena->reserve(capacity * sizeof(double)) : ownMemory(capacity * sizeof(double));
        values = reinterpret_cast<double*>(region.data);
    }
    static VectorArena::Region ownMemory(std::size_t bytes) {
        // The alignment given to new must be given to delete as well, or the release is undefined;
        // the two values of 64 change together.
        auto* data = static_cast<char*>(::operator new[](bytes, std::align_val_t(64)));
        std::shared_ptr<const void> owner(data, [](const void* p) {
            ::operator delete[](const_cast<void*>(p), std::align_val_t(64));
        });
        return {std::move(owner), data, bytes};
    }
    std::size_t beginVector() {
        // The reserved memory is not cleared beforehand, so the padding is zeroed here; otherwise
        // the gaps between vectors would hold whatever was there.
        const std::size_t start = alignedLength(size);
        std::fill(values + size, values + start, 0.0);
        size = start;
        return size;
    }
    // Has no bounds check: the capacity computed from the same text is what keeps the write inside
    // the region.
    void push(double value) { values[size++] = value; }
};

// Filled by either reader. oddMembers counts claims with at least one odd member, not the members
// themselves. notObjects is counted by the general reader alone, since the fast one gives up at an
// element that is not an object.
struct ClaimFileResult {
    std::vector<ClaimBlock::Entry> entries;
    std::size_t notObjects = 0;
    std::size_t oddMembers = 0;
};

// Reads the claim-file layout this program writes (and any spacing of it) at the speed of the
// number parser. It gives up, rather than guess, on anything else: nested objects, arrays that
// hold more than numbers, lone surrogates, invalid JSON; the general parser then decides.
class FastClaimReader {
public:
    // Keeps pointers into the text and a reference to the sink, so both must outlive the reader.
    FastClaimReader(std::string_view text, VectorSink& sink)
        : m_p(text.data()), m_end(text.data() + text.size()), m_sink(sink) {}

    // True means that the whole text was one array of claims with nothing but space after it.
    // After false, the result and the sink may be partly filled and must not be used.
    bool read(ClaimFileResult& result) {
        skipSpace();
        if (!consume('[')) return false;
        skipSpace();
        if (consume(']')) return atEnd();
        while (true) {
            skipSpace();
            ClaimBlock::Entry entry;
            bool odd = false;
            if (!readClaim(entry, odd)) return false;
            if (odd) ++result.oddMembers;
            result.entries.push_back(std::move(entry));
            skipSpace();
            // A comma must be followed by another claim: in "[{},]" the next readClaim meets ']'
            // instead of '{' and the read fails.
            if (consume(',')) continue;
            if (consume(']')) return atEnd();
            return false;
        }
    }

private:
    bool atEnd() {
        skipSpace();
        return m_p == m_end;
    }
    void skipSpace() {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
    }
    bool consume(char c) {
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }
    // Does not look at what follows the word: "truex" passes here and fails in readClaim, which
    // then expects ',' or '}'.
    bool consumeWord(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0)
            return false;
        m_p += word.size();
        return true;
    }

    // The string for the member name is reused across members to save allocations. When a name
    // occurs twice, the later value is applied over the earlier one.
    bool readClaim(ClaimBlock::Entry& entry, bool& odd) {
        if (!consume('{')) return false;
        skipSpace();
        if (consume('}')) return true;
        std::string name;
        while (true) {
            skipSpace();
            if (!readString(name)) return false;
            skipSpace();
            if (!consume(':')) return false;
            skipSpace();
            MemberValue value;
            // Members that applyMember ignores must be readable as well, so one unknown member
            // that holds an object sends the whole file to the general parser.
            if (!readValue(value)) return false;
            if (!applyMember(entry, name, value, m_lastProblem)) odd = true;
            skipSpace();
            if (consume(',')) continue;
            return consume('}');
        }
    }

    bool readValue(MemberValue& value) {
        using Kind = MemberValue::Kind;
        if (m_p == m_end) return false;
        // Objects have no case of their own: '{' reaches readNumber, which refuses it.
        switch (*m_p) {
        case '"': value.kind = Kind::String; return readString(value.text);
        case 't': value.kind = Kind::True; return consumeWord("true");
        case 'f': value.kind = Kind::False; return consumeWord("false");
        case 'n': value.kind = Kind::Null; return consumeWord("null");
        case '[': return readNumberArray(value);
        default: value.kind = Kind::Number; return readNumber(value.number);
        }
    }

    bool readNumberArray(MemberValue& value) {
        ++m_p; // '['
        value.kind = MemberValue::Kind::NumberArray;
        // Numbers go into the sink as they are read. If the array turns out to be unreadable they
        // stay there, which does no harm because the whole read then fails.
        value.offset = m_sink.beginVector();
        skipSpace();
        if (consume(']')) return true;
        while (true) {
            skipSpace();
            double number;
            if (!readNumber(number)) return false;
            m_sink.push(number);
            ++value.length;
            skipSpace();
            if (consume(',')) continue;
            return consume(']');
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // Eight ASCII digits at once (little-endian words), as fast number parsers do.
    static std::uint64_t loadEight(const char* p) {
        // The text may start at any address, so the bytes are copied; reading them through a
        // 64-bit pointer would be undefined.
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }
    static bool areEightDigits(std::uint64_t word) {
        // A digit byte has the high half 3 and keeps it when 6 is added: '9' is 0x39 and becomes
        // 0x3F, while ':' is 0x3A and becomes 0x40. Both halves of the test are packed into one
        // byte, which is 0x33 only if both hold.
        return ((word & 0xF0F0F0F0F0F0F0F0ull) | (((word + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) ==
               0x3333333333333333ull;
    }
    static std::uint64_t valueOfEight(std::uint64_t word) {
        word -= 0x3030303030303030ull;
        // Joins neighbouring digits into pairs: "12345678" leaves 12, 34, 56 and 78 in every
        // second byte. The products below then add 12 * 1000000 + 56 * 100 and 34 * 10000 + 78 in
        // the upper 32 bits, which the shift brings down as 12345678.
        word = (word * 10) + (word >> 8);
        return (((word & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
                (((word >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
               32;
    }
    const char* skipDigits(const char* p) const {
        // Eight bytes are loaded only while at least eight remain, so the load cannot pass the end
        // of the text. The loop below takes the rest, or all digits on a big-endian machine.
        if constexpr (std::endian::native == std::endian::little)
            while (m_end - p >= 8 && areEightDigits(loadEight(p))) p += 8;
        while (p < m_end && isDigit(*p)) ++p;
        return p;
    }
    // Continues from the value passed in, so an integer part and a fraction become one number:
    // "3.25" gives 3 and then 325. The range must hold digits only, and more than 19 in total
    // could overflow.
    static std::uint64_t accumulate(std::uint64_t value, const char* p, const char* end) {
        if constexpr (std::endian::native == std::endian::little)
            for (; end - p >= 8; p += 8) value = value * 100000000 + valueOfEight(loadEight(p));
        for (; p < end; ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        return value;
    }

    // A number in JSON's grammar, converted with correct rounding. When its digits (at most 19)
    // and its power of ten are small enough for both to be exact doubles, one multiplication or
    // division gives the correctly rounded value (Clinger's fast path); every other number goes
    // to std::from_chars.
    bool readNumber(double& number) {
        // Ends at 1e22 because that is the largest power of ten that a double holds exactly.
        static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const char* start = m_p;
        const char* p = m_p;
        const bool negative = p < m_end && *p == '-';
        if (negative) ++p;
        if (p == m_end) return false;
        const char* integerStart = p;
        // JSON allows no leading zeros: in "01" the number ends after the 0, and the caller then
        // fails on the 1, where it expects a separator.
        if (*p == '0') ++p;
        else if (*p >= '1' && *p <= '9') p = skipDigits(p + 1);
        else return false;
        const char* integerEnd = p;
        const char* fractionStart = p;
        const char* fractionEnd = p;
        if (p < m_end && *p == '.') {
            fractionStart = ++p;
            p = skipDigits(p);
            if (p == fractionStart) return false;
            fractionEnd = p;
        }
        int exponent = 0;
        // Must be decided before the exponent is read, as p moves past it. "-0" counts as an
        // integer and loses its sign below, while "-0.0" and "-0e1" keep it.
        const bool integer = fractionStart == fractionEnd && !(p < m_end && (*p == 'e' || *p == 'E'));
        if (p < m_end && (*p == 'e' || *p == 'E')) {
            ++p;
            bool negativeExponent = false;
            if (p < m_end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
            if (p == m_end || !isDigit(*p)) return false;
            // The exponent stops growing once it reaches 100000, so a long row of digits cannot
            // overflow the int; the remaining digits are still skipped.
            for (; p < m_end && isDigit(*p); ++p)
                if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
            if (negativeExponent) exponent = -exponent;
        }
        const auto integerDigits = integerEnd - integerStart, fractionDigits = fractionEnd - fractionStart;
        if (integerDigits + fractionDigits <= 19) {
            // Leading zeros add nothing, and 19 digits always fit into 64 bits.
            const std::uint64_t mantissa = accumulate(accumulate(0, integerStart, integerEnd), fractionStart, fractionEnd);
            // Every fraction digit taken into the mantissa lowers the power by one: "0.125" has
            // mantissa 125 and power -3, and 125 / 1000 gives 0.125.
            const long power = exponent - fractionDigits;
            // Whole numbers up to 2^53 are exact in a double. 123456789012345678 has only 18
            // digits but lies above that, so from_chars converts it.
            if (mantissa <= (std::uint64_t{1} << 53) && power >= -22 && power <= 22) {
                double value = static_cast<double>(mantissa);
                value = power < 0 ? value / kPowersOfTen[-power] : value * kPowersOfTen[power];
                // "-0" is an integer zero to the general parser, which has no sign; keep to that.
                number = negative && !(integer && value == 0) ? -value : value;
                m_p = p;
                return true;
            }
        }
        // A number beyond the range of a double is left to the general parser, like everything
        // this reader does not expect.
        auto [end, error] = std::from_chars(start, p, number);
        // from_chars must use up exactly the range whose grammar was checked above. "1e999" is out
        // of range, so the read fails here and the general parser gets the file.
        if (error != std::errc() || end != p) return false;
        m_p = p;
        return true;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool readString(std::string& out) {
        if (!consume('"')) return false;
        out.clear();
        bool beyondAscii = false;
        // Start of the characters not yet appended. Plain stretches are copied in one go and each
        // escape restarts the run behind itself.
        const char* run = m_p;
        while (true) {
            const char* p = m_p;
            while (p < m_end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) {
                beyondAscii |= static_cast<unsigned char>(*p) >= 0x80;
                ++p;
            }
            out.append(run, p);
            m_p = p;
            // JSON forbids raw control characters inside a string, so an unescaped line break ends
            // the read just as a missing closing quote does.
            if (p == m_end || static_cast<unsigned char>(*p) < 0x20) return false;
            if (*p == '"') {
                ++m_p;
                break;
            }
            // An escape.
            if (m_end - p < 2) return false;
            char c = p[1];
            m_p = p + 2;
            switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                if (m_end - m_p < 4) return false;
                std::uint32_t unit = 0;
                for (int i = 0; i < 4; ++i) {
                    int digit = hexValue(m_p[i]);
                    if (digit < 0) return false;
                    unit = unit * 16 + static_cast<std::uint32_t>(digit);
                }
                m_p += 4;
                if (unit >= 0xD800 && unit <= 0xDFFF) {
                    // A surrogate pair is left to the general parser, which knows its rules.
                    return false;
                }
                // What an escape adds does not set beyondAscii: with surrogates excluded, each
                // unit is a character that has a valid UTF-8 form.
                appendUtf8(out, unit);
                break;
            }
            default: return false;
            }
            run = m_p;
        }
        // Only raw bytes from 0x80 up can be malformed UTF-8, so plain ASCII text is spared this
        // pass.
        if (beyondAscii) out = sanitizeUtf8(out);
        return true;
    }

    const char* m_p;
    const char* m_end;
    VectorSink& m_sink;
    std::shared_ptr<const std::string> m_lastProblem;
};

// The counterpart of readValue for parsed JSON. It has to choose the same kinds, so that
// applyMember treats a claim alike on both ways.
MemberValue memberValueOf(const Json& json, VectorScratch& scratch) {
    using Kind = MemberValue::Kind;
    MemberValue value;
    switch (json.type()) {
    case Json::value_t::string: value.kind = Kind::String; value.text = json.get<std::string>(); break;
    case Json::value_t::boolean: value.kind = json.get<bool>() ? Kind::True : Kind::False; break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: value.kind = Kind::Number; value.number = json.get<double>(); break;
    case Json::value_t::array: {
        // Holds for an empty array too, which becomes a NumberArray of length 0 as in the fast
        // reader.
        bool numbers = std::all_of(json.begin(), json.end(), [](const Json& element) { return element.is_number(); });
        if (!numbers) {
            value.kind = Kind::Other;
            break;
        }
        value.kind = Kind::NumberArray;
        value.offset = scratch.beginVector();
        for (const auto& element : json) scratch.values.push_back(element.get<double>());
        value.length = json.size();
        break;
    }
    case Json::value_t::null: value.kind = Kind::Null; break;
    default: value.kind = Kind::Other; break;
    }
    return value;
}

// Returns false, with the reason in problems, only when the text as a whole is no JSON array.
// Elements that are not objects are counted and skipped, and the claims around them are kept.
bool readWithGeneralParser(std::string_view text, VectorScratch& scratch, ClaimFileResult& result,
                           std::vector<std::string>& problems) {
    std::optional<Json> json;
    try {
        json = parseJson(text);
    } catch (const std::exception& e) {
        // Besides its parse errors the JSON parser throws its own error for numbers beyond the
        // range of a double.
        problems.push_back(std::string("not JSON (") + e.what() + ")");
        return false;
    }
    if (!json->is_array()) {
        problems.push_back("not a JSON array");
        return false;
    }
    std::shared_ptr<const std::string> lastProblem;
    for (const auto& element : *json) {
        if (!element.is_object()) {
            ++result.notObjects;
            continue;
        }
        ClaimBlock::Entry entry;
        bool odd = false;
        for (auto it = element.begin(); it != element.end(); ++it) {
            MemberValue value = memberValueOf(it.value(), scratch);
            if (!applyMember(entry, it.key(), value, lastProblem)) odd = true;
        }
        if (odd) ++result.oddMembers;
        result.entries.push_back(std::move(entry));
    }
    return true;
}


// Members that another version wrote go back after the known ones, as they were read.
void addOtherMembers(Json& json, const OtherMembers& members) {
    // The names already in the object win, so the known members must be set before this is called;
    // a kept member cannot overwrite them.
    for (const auto& [name, text] : members)
        if (!json.contains(name)) json[name] = parseJson(text);
}

Json sessionJson(const KnowledgeSession& session) {
    Json json = sessionEntryJson(session);
    addOtherMembers(json, session.otherMembers);
    return json;
}

// Accepts 3 and 3.0 but not 3.5. An unsigned value above INT64_MAX is refused, because integerOf
// would otherwise turn it into a different number.
bool isIntegral(const Json& value) {
    if (value.is_number_integer()) return !value.is_number_unsigned() || value.get<std::uint64_t>() <= INT64_MAX;
    if (!value.is_number_float()) return false;
    double number = value.get<double>();
    return std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18;
}

// Call only after isIntegral has accepted the value: casting a double outside the 64-bit range is
// undefined.
std::int64_t integerOf(const Json& value) {
    return value.is_number_integer() ? value.get<std::int64_t>() : static_cast<std::int64_t>(value.get<double>());
}

} // namespace

ClaimFileContents readClaimFile(std::string_view text, VectorArena* arena) {
    ClaimFileContents contents;
    ClaimFileResult result;
    // Reserves for the largest case before anything is read. Without an arena the sink owns its
    // memory, which goes when this function returns.
    VectorSink sink(text, arena);
    FastClaimReader fast(text, sink);
    contents.fastPath = fast.read(result);
    VectorScratch scratch;
    if (!contents.fastPath) {
        // Drops the claims read before the fast reader gave up; without this they would appear
        // twice, with offsets into the wrong buffer.
        result = ClaimFileResult{};
        // An unreadable file returns here, before a block is set, with the reason already in
        // problems.
        if (!readWithGeneralParser(text, scratch, result, contents.problems)) return contents;
    }
    if (result.notObjects > 0)
        contents.problems.push_back(std::to_string(result.notObjects) + " elements are not objects and were left out");
    if (result.oddMembers > 0)
        contents.problems.push_back(std::to_string(result.oddMembers) +
                                    " claims have members of an unexpected type, read as empty");
    if (contents.fastPath && arena) {
        // Commits what was written, padding included, not the much larger reservation. When the
        // fast reader gave up, nothing is committed and the vectors come from scratch instead.
        arena->commit(sink.size * sizeof(double));
        contents.block = std::make_shared<const ClaimBlock>(std::move(result.entries), std::move(sink.region.owner),
                                                            sink.values, sink.size, arena);
    } else if (contents.fastPath) {
        // Memory of its own was reserved for the most the text could hold; keep only what was used.
        contents.block = std::make_shared<const ClaimBlock>(std::move(result.entries), sink.values, sink.size);
    } else {
        contents.block =
            std::make_shared<const ClaimBlock>(std::move(result.entries), scratch.values.data(), scratch.values.size());
    }
    return contents;
}

// Grades the damage in two steps: usable is cleared when no list of sessions can be found at all,
// clean also when a single entry or member was odd. In the second case the remaining sessions are
// still returned.
IndexContents readIndexFile(std::string_view text) {
    IndexContents contents;
    std::optional<Json> json;
    try {
        json = parseJson(text);
    } catch (const std::exception& e) {
        contents.usable = contents.clean = false;
        contents.problems.push_back(std::string("not JSON (") + e.what() + ")");
        return contents;
    }
    if (!json->is_object()) {
        contents.usable = contents.clean = false;
        contents.problems.push_back("not a JSON object");
        return contents;
    }
    auto sessions = json->find("sessions");
    if (sessions == json->end() || !sessions->is_array()) {
        contents.usable = contents.clean = false;
        contents.problems.push_back("no \"sessions\" array");
        return contents;
    }
    auto note = [&](std::string problem) {
        contents.clean = false;
        contents.problems.push_back(std::move(problem));
    };
    for (auto it = json->begin(); it != json->end(); ++it) {
        const auto& key = it.key();
        const Json& value = it.value();
        // The version is written, never checked; the time of the last save is written anew by
        // every save, so an odd one loses nothing.
        if (key == "version" || key == "sessions") continue;
        if (key == "lastUpdated") {
            if (isIntegral(value)) contents.index.lastUpdated = integerOf(value);
        } else {
            // Kept as JSON text so that indexFileText can parse it and write it back; members this
            // code does not know survive a rewrite that way.
            contents.index.otherMembers.emplace_back(key, toJsonLine(value));
        }
    }

    std::set<std::string> ids;
    std::size_t position = 0;
    for (const auto& element : *sessions) {
        // Counts from 0 and includes the entries that are left out, so the number is the position
        // in the file's own list.
        const std::string where = "entry " + std::to_string(position++);
        if (!element.is_object()) {
            note(where + " is not an object");
            continue;
        }
        KnowledgeSession session;
        bool hasId = false;
        for (auto it = element.begin(); it != element.end(); ++it) {
            const auto& key = it.key();
            const Json& value = it.value();
            // A member of the wrong type leaves the field at its default and adds a note; the
            // session itself is kept.
            auto text = [&](std::string& field) {
                if (value.is_string()) field = value.get<std::string>();
                else note(where + ": \"" + key + "\" is not a text");
            };
            auto integer = [&](std::int64_t& field) {
                if (isIntegral(value)) field = integerOf(value);
                else note(where + ": \"" + key + "\" is not a whole number");
            };
            if (key == "id") {
                // An empty id counts as none. Without an id the entry is dropped below, whatever
                // else it holds.
                hasId = value.is_string() && !value.get<std::string>().empty();
                if (hasId) session.id = value.get<std::string>();
            } else if (key == "problem") {
                text(session.problem);
            } else if (key == "startedAt") {
                integer(session.startedAt);
            } else if (key == "finalScore") {
                // A score that was not a number is written as null, as JSON.stringify writes NaN.
                if (value.is_number()) session.finalScore = value.get<double>();
                else if (!value.is_null()) note(where + ": \"finalScore\" is not a number");
            } else if (key == "terminationReason") {
                text(session.terminationReason);
            } else if (key == "claimCount") {
                integer(session.claimCount);
            } else if (key == "profileA") {
                text(session.profileA);
            } else if (key == "profileB") {
                text(session.profileB);
            } else {
                session.otherMembers.emplace_back(key, toJsonLine(value));
            }
        }
        if (!hasId) {
            note(where + " has no session id");
            continue;
        }
        // The first entry with an id wins; a later one with the same id is noted and left out, so
        // ids in the returned index are unique.
        if (!ids.insert(session.id).second) {
            note(where + " repeats the session " + session.id);
            continue;
        }
        contents.index.sessions.push_back(std::move(session));
    }
    return contents;
}

// The version comes from the record, and readIndexFile does not take it from the file, so a file's
// own version is not carried over by reading and writing it.
std::string indexFileText(const KnowledgeIndex& index) {
    Json json = Json::object();
    json["version"] = index.version;
    Json sessions = Json::array();
    for (const auto& session : index.sessions) sessions.push_back(sessionJson(session));
    json["sessions"] = std::move(sessions);
    json["lastUpdated"] = index.lastUpdated;
    addOtherMembers(json, index.otherMembers);
    return toJsonText(json);
}

// The member names must match those in applyMember, which ignores names it does not know without
// reporting them. A claim without a vector is written with an empty list, which reads back as
// length 0.
std::string claimFileText(const std::vector<KnowledgeClaim>& claims) {
    Json json = Json::array();
    for (const auto& claim : claims) {
        Json element = Json::object();
        element["id"] = claim.id;
        element["text"] = claim.text;
        element["agent"] = claim.agent;
        element["sessionId"] = claim.sessionId;
        element["sessionProblem"] = claim.sessionProblem;
        Json embedding = Json::array();
        for (double value : claim.embedding) embedding.push_back(value);
        element["embedding"] = std::move(embedding);
        element["timestamp"] = claim.timestamp;
        element["teacherScore"] = claim.teacherScore;
        element["validated"] = claim.validated;
        json.push_back(std::move(element));
    }
    return toJsonText(json);
}

// Holds the known members only; sessionJson adds the others for the index file. The names must
// match the branches in readIndexFile: one renamed only here would come back among otherMembers,
// with its field left at the default.
Json sessionEntryJson(const KnowledgeSession& session) {
    Json json = Json::object();
    json["id"] = session.id;
    json["problem"] = session.problem;
    json["startedAt"] = session.startedAt;
    json["finalScore"] = session.finalScore;
    json["terminationReason"] = session.terminationReason;
    json["claimCount"] = session.claimCount;
    json["profileA"] = session.profileA;
    json["profileB"] = session.profileB;
    return json;
}

} // namespace korrin::knowledge
