#include "core/json.h"

#include "core/error.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korrin {
namespace {

TEST(JsonText, PrintsLikeJsonStringifyWithTwoSpaces) {
    Json value = Json::object();
    value["score"] = 75.0;
    value["ratio"] = 72.5;
    value["count"] = 3;
    value["empty"] = Json::array();
    value["emptyObject"] = Json::object();
    value["list"] = Json::array({1, "zwei"});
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
    auto parsed = tryParseJson("{\"text\":\"a\xFF\"}");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ((*parsed)["text"], "a\xEF\xBF\xBD");
    // Member order is kept as read.
    EXPECT_EQ(toJsonLine(parseJson(R"({"z":1,"a":2})")), R"({"z":1,"a":2})");
}

TEST(JsonNumberText, PromptForms) {
    EXPECT_EQ(jsonNumberText(Json(85)), "85");
    EXPECT_EQ(jsonNumberText(Json(72.5)), "72.5");
    EXPECT_EQ(jsonNumberText(Json(80.0)), "80");
    EXPECT_EQ(jsonNumberText(Json("x")), "NaN");
}

} // namespace
} // namespace korrin
