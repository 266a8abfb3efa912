// The stream line reader: every case must give the same increments whether the body arrives
// whole, cut at any one byte position, byte by byte, or in randomly sized pieces.
#include "providers/stream_line_reader.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace korrin::providers {
namespace {

struct ReaderCase {
    const char* name;
    StreamService service;
    std::string body;
    std::vector<std::string> expected;
    bool ends = false; // Ollama's done record ends the stream
};

std::string claudeDelta(const std::string& text) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
           "\"text\":\"" + text + "\"}}\n\n";
}

std::string openAIDelta(const std::string& content) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content + "\"},\"finish_reason\":null}]}\n\n";
}

std::string ollamaLine(const std::string& content, bool done = false) {
    return "{\"message\":{\"role\":\"assistant\",\"content\":\"" + content + "\"},\"done\":" + (done ? "true" : "false") + "}\n";
}

const std::vector<ReaderCase>& cases() {
    static const std::vector<ReaderCase> all = {
        {"ClaudeTextDeltasOnly", StreamService::Claude,
         "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m\"}}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0}\n\n"
         "event: ping\ndata: {\"type\": \"ping\"}\n\n" +
             claudeDelta("Hal") + claudeDelta("lo") +
             "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":"
             "\"input_json_delta\",\"partial_json\":\"{\\\"a\\\"\"}}\n\n"
             "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
             "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
         {"Hal", "lo"}},
        {"ClaudeErrorEventYieldsNothing", StreamService::Claude,
         claudeDelta("Teil") + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n",
         {"Teil"}},
        {"ClaudeTextMustBeAText", StreamService::Claude,
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":5}}\n" + claudeDelta("ok"),
         {"ok"}},
        {"OpenAIDeltasFinishAndDone", StreamService::OpenAI,
         openAIDelta("") + openAIDelta("Guten") + openAIDelta(" Tag") +
             "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
             "data: {\"choices\":[],\"usage\":{\"total_tokens\":9}}\n\ndata: [DONE]\n\n",
         {"", "Guten", " Tag"}},
        {"DoneInTheMiddleDoesNotEndTheStream", StreamService::OpenRouter,
         openAIDelta("vor") + "data: [DONE]\n\n" + openAIDelta("nach"), {"vor", "nach"}},
        {"CommentsEventNamesAndOtherFieldsAreSkipped", StreamService::OpenRouter,
         ": OPENROUTER PROCESSING\n\n:keep-alive\nevent: message\nid: 7\nretry: 1000\n" + openAIDelta("x") +
             "Data: {\"choices\":[{\"delta\":{\"content\":\"gross\"}}]}\n",
         {"x"}},
        {"CarriageReturnLineFeeds", StreamService::Gemini,
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"eins\"}],\"role\":\"model\"}}]}\r\n\r\n"
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"zwei\"}],\"role\":\"model\"}}]}\r\n\r\n",
         {"eins", "zwei"}},
        {"GeminiFirstPartOfFirstCandidateOnly", StreamService::Gemini,
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"A\"},{\"text\":\"B\"}]}},{\"content\":{\"parts\":[{\"text\":\"C\"}]}}]}\n"
         "data: {\"usageMetadata\":{\"promptTokenCount\":3}}\n"
         "data: {\"candidates\":[]}\n",
         {"A"}},
        {"ByteOrderMarkBeforeTheFirstLine", StreamService::OpenAI, "\xEF\xBB\xBF" + openAIDelta("bom"), {"bom"}},
        {"PayloadWithoutSpaceAndWithSurroundingWhiteSpace", StreamService::OpenAI,
         "data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n  data:   {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}  \t\n"
         "\xC2\xA0" "data: {\"choices\":[{\"delta\":{\"content\":\"c\"}}]}\xE2\x80\xA8\n",
         {"a", "b", "c"}},
        {"UnparsableAndEmptyPayloadsAreSkipped", StreamService::OpenAI,
         "data: {\"choices\":[{\"delta\":\n" "data:\n" "data: 42\n" "data: \"text\"\n" "data: null\n" + openAIDelta("weiter"),
         {"weiter"}},
        {"LastLineWithoutLineFeedIsLost", StreamService::OpenAI, openAIDelta("da") + "data: {\"choices\":[{\"delta\":{\"content\":\"weg\"}}]}",
         {"da"}},
        {"MultiByteCharactersAndEscapes", StreamService::Claude,
         claudeDelta("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80") + claudeDelta("Zeile\\nzwei \\u00e4"),
         {"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "Zeile\nzwei \xC3\xA4"}},
        {"InvalidUtf8BecomesReplacementCharacters", StreamService::OpenAI,
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF" "b\xC3(\"}}]}\n",
         {"a\xEF\xBF\xBD" "b\xEF\xBF\xBD("}},
        {"OllamaLinesUntilDone", StreamService::Ollama,
         ollamaLine("Hallo") + "\n   \n" + "{kaputt\n" + "{\"error\":\"model overloaded\"}\n" + ollamaLine(" Welt") +
             ollamaLine("ignoriert", true) + ollamaLine("danach"),
         {"Hallo", " Welt"}, true},
        {"OllamaDoneMustBeTrue", StreamService::Ollama,
         "{\"message\":{\"content\":\"a\"},\"done\":\"true\"}\n{\"message\":{\"content\":\"b\"},\"done\":1}\n" + ollamaLine("c"),
         {"a", "b", "c"}},
        {"OllamaLastLineWithoutLineFeedIsLost", StreamService::Ollama, ollamaLine("x") + ollamaLine("y").substr(0, 40),
         {"x"}},
        {"OllamaCarriageReturns", StreamService::Ollama,
         "{\"message\":{\"content\":\"r\"},\"done\":false}\r\n{\"done\":true}\r\n", {"r"}, true},
    };
    return all;
}

// Feeds the body in the given pieces and gives the increments and whether the stream ended.
std::pair<std::vector<std::string>, bool> readInPieces(StreamService service, const std::string& body,
                                                       const std::vector<std::size_t>& cuts) {
    StreamLineReader reader(service);
    std::vector<std::string> texts;
    std::size_t from = 0;
    bool more = true;
    for (std::size_t cut : cuts) {
        more = reader.feed(std::string_view(body).substr(from, cut - from), texts) && more;
        from = cut;
    }
    more = reader.feed(std::string_view(body).substr(from), texts) && more;
    return {texts, !more};
}

class StreamLineReaderCases : public ::testing::TestWithParam<ReaderCase> {};

// The error events among the cases would print a warning for every cut.
struct QuietStderr {
    QuietStderr() { log::setStderrLevel(log::Level::Error); }
    ~QuietStderr() { log::setStderrLevel(log::Level::Log); }
};

TEST_P(StreamLineReaderCases, SameIncrementsHoweverTheBodyIsCut) {
    const auto& c = GetParam();
    QuietStderr quiet;
    auto [whole, wholeEnded] = readInPieces(c.service, c.body, {});
    EXPECT_EQ(whole, c.expected);
    EXPECT_EQ(wholeEnded, c.ends);

    for (std::size_t at = 0; at <= c.body.size(); ++at) {
        auto [texts, ended] = readInPieces(c.service, c.body, {at});
        ASSERT_EQ(texts, c.expected) << "cut at byte " << at;
        ASSERT_EQ(ended, c.ends) << "cut at byte " << at;
    }

    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < c.body.size(); ++at) everyByte.push_back(at);
    EXPECT_EQ(readInPieces(c.service, c.body, everyByte).first, c.expected) << "byte by byte";

    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        while (true) {
            at += 1 + random() % 17;
            if (at >= c.body.size()) break;
            cuts.push_back(at);
        }
        ASSERT_EQ(readInPieces(c.service, c.body, cuts).first, c.expected) << "random pieces, seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, StreamLineReaderCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamLineReader, AfterTheDoneRecordNothingIsRead) {
    StreamLineReader reader(StreamService::Ollama);
    std::vector<std::string> texts;
    EXPECT_FALSE(reader.feed(ollamaLine("a") + ollamaLine("", true), texts));
    EXPECT_TRUE(reader.ended());
    EXPECT_FALSE(reader.feed(ollamaLine("b"), texts));
    EXPECT_EQ(texts, std::vector<std::string>{"a"});
}

TEST(StreamLineReader, ErrorEventsLeaveAWarningNamingServiceAndType) {
    struct Case {
        StreamService service;
        std::string body;
        std::string warning;
    };
    const std::vector<Case> warnings = {
        {StreamService::Claude,
         "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n",
         "[Providers] Claude stream carried an error event (overloaded_error); the reply ends without its rest"},
        {StreamService::OpenAI, "data: {\"error\":{\"message\":\"boom\",\"type\":\"server_error\",\"code\":null}}\n",
         "[Providers] OpenAI stream carried an error event (server_error); the reply ends without its rest"},
        {StreamService::OpenRouter, "data: {\"error\":{\"code\":502,\"message\":\"Provider returned error\"}}\n",
         "[Providers] OpenRouter stream carried an error event (502); the reply ends without its rest"},
        {StreamService::Gemini, "data: {\"error\":{\"code\":500,\"message\":\"x\",\"status\":\"INTERNAL\"}}\r\n",
         "[Providers] Gemini stream carried an error event (INTERNAL); the reply ends without its rest"},
        {StreamService::Ollama, "{\"error\":\"model runner has unexpectedly stopped\"}\n",
         "[Providers] Ollama stream carried an error event (model runner has unexpectedly stopped); the reply ends "
         "without its rest"},
    };
    for (const auto& c : warnings) {
        test::LogCapture capture;
        StreamLineReader reader(c.service);
        std::vector<std::string> texts;
        EXPECT_TRUE(reader.feed(c.body, texts));
        EXPECT_TRUE(texts.empty());
        EXPECT_EQ(capture.lines(log::Level::Warning), std::vector<std::string>{c.warning});
    }
}

TEST(StreamLineReader, ALongLineArrivingInSmallPiecesIsReadOnce) {
    const std::string text(200000, 'x');
    const std::string body = openAIDelta(text);
    StreamLineReader reader(StreamService::OpenAI);
    std::vector<std::string> texts;
    for (std::size_t at = 0; at < body.size(); at += 7) reader.feed(std::string_view(body).substr(at, 7), texts);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], text);
}

} // namespace
} // namespace korrin::providers
