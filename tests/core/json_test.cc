/*
 * Pins down how JSON values become text and how text becomes values again. The printing tests
 * compare whole strings, in the indented and the one-line form, while the parsing tests cover both
 * entry points: one throws Error, the other answers with an empty optional. Nesting depth is
 * judged on the raw text as well as by parsing. Accepted texts then go through a full round trip,
 * so reader and writer must both cope with the deepest value let in.
 */
#include "core/json.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace korrin {
namespace {

TEST(JsonText, PrintsLikeJsonStringifyWithTwoSpaces) {
    Json value = Json::object();
    // A whole double prints without a fraction, so 75.0 becomes 75 while 72.5 keeps its digits.
    value["score"] = 75.0;
    value["ratio"] = 72.5;
    value["count"] = 3;
    value["empty"] = Json::array();
    value["emptyObject"] = Json::object();
    value["list"] = Json::array({1, "zwei"});
    // "b" stands before "a" so that a writer which sorts its keys would fail here.
    value["nested"] = Json::object({{"b", true}, {"a", nullptr}});
    EXPECT_EQ(toJsonText(value), R"({
  "score": 75,
  "ratio": 72.5,
  "count": 3,
  "empty": [],
  "emptyObject": {},
  "list": [
    1,
    "zwei"
  ],
  "nested": {
    "b": true,
    "a": null
  }
})");
    EXPECT_EQ(toJsonLine(value),
              R"({"score":75,"ratio":72.5,"count":3,"empty":[],"emptyObject":{},"list":[1,"zwei"],"nested":{"b":true,"a":null}})");
}

TEST(JsonText, NumbersAndStrings) {
    struct Case { const char* name; Json value; const char* expected; };
    // 0.1 + 0.2 needs all 17 digits to read back as the same double. NaN and infinity have no JSON
    // form and become null. The invalid string is written as two literals because "\xFFb" would be
    // read as a single, longer hex escape.
    const Case cases[] = {
        {"sum", 0.1 + 0.2, "0.30000000000000004"},
        {"large", 1e21, "1e+21"},
        {"small", 5e-7, "5e-7"},
        {"negative zero", -0.0, "0"},
        {"NaN is null", std::nan(""), "null"},
        {"infinity is null", INFINITY, "null"},
        {"escapes", "a\"b\\c\n\t\x01", R"("a\"b\\c\n\t\u0001")"},
        {"unicode stays literal", "Grüße — \u2028 😀", "\"Grüße — \u2028 😀\""},
        {"invalid UTF-8 is replaced", std::string("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(toJsonText(c.value), c.expected) << c.name;
}

TEST(JsonParse, ReportsFailuresAndReplacesInvalidUtf8) {
    EXPECT_FALSE(tryParseJson("{\"a\":").has_value());
    EXPECT_FALSE(tryParseJson("").has_value());
    EXPECT_THROW(parseJson("nope"), Error);
    // A number beyond double is the same clear error, not a library exception.
    EXPECT_THROW(parseJson("[1e400]"), Error);
    EXPECT_FALSE(tryParseJson("[1e400]").has_value());
    // The byte 0xFF never occurs in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the
    // parse still succeeds.
    auto parsed = tryParseJson("{\"text\":\"a\xFF\"}");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["text"], "a\xEF\xBF\xBD");
    // Member order is kept as read.
    EXPECT_EQ(toJsonLine(parseJson(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

// Depth 2 gives [[]]: the innermost, empty array counts as a level.
std::string nestedArrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}: the number in the middle adds no level.
std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

TEST(JsonParse, RefusesNestingDeeperThan512LevelsBeforeBuildingATree) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // Brackets inside strings, escaped quotes included, are text, not nesting.
    const std::string deepInString = "[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]";
    // An outer array adds one level, so around 512 objects it makes 513 and is refused, while
    // around 511 it makes exactly 512.
    const std::vector<Case> cases = {
        {"arrays 512 deep", nestedArrays(512), true},
        {"arrays 513 deep", nestedArrays(513), false},
        {"objects 512 deep", nestedObjects(512), true},
        {"objects 513 deep", nestedObjects(513), false},
        {"an array around objects 512 deep", "[" + nestedObjects(512) + "]", false},
        {"closed levels do not count", "[" + nestedObjects(511) + "," + nestedArrays(511) + "]", true},
        {"brackets inside strings", deepInString, true},
        {"siblings each 512 deep", "[" + [] {
             std::string items;
             // Each sibling closes before the next opens, so the depth stays at 1 + 511 = 512
             // although 51,100 arrays are opened in the list.
             for (int i = 0; i < 100; ++i) items += (i ? "," : "") + nestedArrays(511);
             return items;
         }() + "]", true},
        // The record that crashed `korrin config show`, and a request body that crashed serve mode.
        {"200,000 deep", "{\"state\":" + nestedArrays(200'000) + "}", false},
        {"60,000 deep objects", nestedObjects(60'000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(jsonNestsTooDeep(c.text), !c.accepted);
        EXPECT_EQ(tryParseJson(c.text).has_value(), c.accepted);
        if (c.accepted) {
            // The deepest accepted value can be copied, compared and written.
            const Json copy = parseJson(c.text);
            // Json::parse is called directly as a second reading to compare with parseJson.
            EXPECT_EQ(copy, Json::parse(c.text));
            EXPECT_EQ(parseJson(toJsonLine(copy)), copy);
        } else {
            try {
                // ADD_FAILURE only records the failure, so a missing exception does not end the
                // loop over the cases.
                parseJson(c.text);
                ADD_FAILURE() << "expected a refusal";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), "Invalid JSON: nested deeper than 512 levels");
            }
        }
    }
}

TEST(JsonNumberText, PromptForms) {
    EXPECT_EQ(jsonNumberText(Json(85)), "85");
    EXPECT_EQ(jsonNumberText(Json(72.5)), "72.5");
    EXPECT_EQ(jsonNumberText(Json(80.0)), "80");
    // A value that is no number gives the text NaN instead of an exception.
    EXPECT_EQ(jsonNumberText(Json("x")), "NaN");
}

} // namespace
} // namespace korrin
