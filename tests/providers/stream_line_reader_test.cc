// The stream line reader: every case must give the same increments (and the same end and error)
// whether the body arrives whole, cut at any one byte position, byte by byte, or in randomly sized
// pieces.
#include "providers/stream_line_reader.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <random>

namespace korrin::providers {
namespace {

// One body and what a reader must make of it. The helpers below build the bodies, readInPieces
// feeds them to a fresh StreamLineReader, and the parameterized test compares the result with the
// expectation for many ways of cutting the same bytes. The single tests at the end look at what
// that comparison leaves out: feeding after the end, the wording of errors, and one very long
// line.
struct ReaderCase {
    const char* name;
    StreamService service;
    std::string body;
    std::vector<std::string> expected;
    bool ends = false; // Ollama's done record or an error event ends the stream
    // Stays empty when a done record ends the stream, so an end with ends true and no error is the
    // normal Ollama end.
    std::optional<std::string> error;
};

// The text goes into the JSON as it stands, without escaping, so a caller writes JSON escapes
// itself: "Zeile\\nzwei" puts a backslash and an n into the body, and the reader must turn them
// into a line feed.
std::string claudeDelta(const std::string& text) {
    return "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
           "\"text\":\"" + text + "\"}}\n\n";
}

// A whole event with its closing blank line, used for OpenRouter cases as well. An empty content
// is still a delta: openAIDelta("") is expected to give the increment "".
std::string openAIDelta(const std::string& content) {
    return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" + content + "\"},\"finish_reason\":null}]}\n\n";
}

// Ollama sends bare JSON objects, one per line, without the "data:" field of the other services.
// With done true the record ends the stream and its content is not given out, as the "ignoriert"
// case shows.
std::string ollamaLine(const std::string& content, bool done = false) {
    return "{\"message\":{\"role\":\"assistant\",\"content\":\"" + content + "\"},\"done\":" + (done ? "true" : "false") + "}\n";
}

// The list is a static inside the function, so it is built on the first call and is ready whenever
// the suite's instantiation asks for it.
const std::vector<ReaderCase>& cases() {
    // Some literals are split in two because a hex escape takes in each hex digit that follows:
    // "\x9F" directly before an "e" would be read as one longer escape. In the invalid UTF-8 case
    // the FF byte and the C3 byte each become one replacement character, while the bracket after
    // C3 is kept. A body without a final line feed loses its last line, so a case that expects its
    // last text must end with one.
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
        {"ClaudeErrorEventEndsTheStream", StreamService::Claude,
         claudeDelta("Teil") + "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}\n\n" +
             claudeDelta("danach"),
         {"Teil"}, true, "overloaded_error: Overloaded"},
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
         ollamaLine("Hallo") + "\n   \n" + "{kaputt\n" + "{\"error\":null}\n" + ollamaLine(" Welt") +
             ollamaLine("ignoriert", true) + ollamaLine("danach"),
         {"Hallo", " Welt"}, true},
        {"OllamaDoneMustBeTrue", StreamService::Ollama,
         "{\"message\":{\"content\":\"a\"},\"done\":\"true\"}\n{\"message\":{\"content\":\"b\"},\"done\":1}\n" + ollamaLine("c"),
         {"a", "b", "c"}},
        {"OllamaLastLineWithoutLineFeedIsLost", StreamService::Ollama, ollamaLine("x") + ollamaLine("y").substr(0, 40),
         {"x"}},
        {"OllamaCarriageReturns", StreamService::Ollama,
         "{\"message\":{\"content\":\"r\"},\"done\":false}\r\n{\"done\":true}\r\n", {"r"}, true},
        {"OllamaErrorLineEndsTheStream", StreamService::Ollama,
         ollamaLine("Hallo") + "{\"error\":\"model runner has unexpectedly stopped\"}\n" + ollamaLine("danach"), {"Hallo"}, true,
         "model runner has unexpectedly stopped"},
        {"GeminiErrorInAStreamedElementEndsTheStream", StreamService::Gemini,
         "data: {\"candidates\":[{\"content\":{\"parts\":[{\"text\":\"eins\"}]}}]}\r\n\r\n"
         "data: {\"error\":{\"code\":503,\"message\":\"The model is overloaded.\",\"status\":\"UNAVAILABLE\"}}\r\n\r\n",
         {"eins"}, true, "UNAVAILABLE: The model is overloaded."},
    };
    return all;
}

// Holds what can be seen from outside a reader, so that two ways of cutting a body can be compared
// field by field.
struct ReadResult {
    std::vector<std::string> texts;
    bool ended = false;
    std::optional<std::string> error;
};

// Feeds the body in the given pieces and gives the increments, whether the stream ended and why.
ReadResult readInPieces(StreamService service, const std::string& body, const std::vector<std::size_t>& cuts) {
    StreamLineReader reader(service);
    ReadResult result;
    std::size_t from = 0;
    bool more = true;
    // The cuts are byte positions in ascending order, none beyond the end of the body. A smaller
    // cut after a larger one would make cut - from wrap around to a huge length, and a start
    // beyond the end makes substr throw. Two equal cuts are allowed and feed an empty piece.
    for (std::size_t cut : cuts) {
        // The call to feed stands before the && so that it runs even when more is already false.
        // Pieces after the end are thus still fed and must add no text, and more stays false once
        // a piece has ended the stream.
        more = reader.feed(std::string_view(body).substr(from, cut - from), result.texts) && more;
        from = cut;
    }
    // The rest after the last cut: the whole body when there are no cuts, and an empty piece when
    // the last cut is at the end.
    more = reader.feed(std::string_view(body).substr(from), result.texts) && more;
    result.ended = !more;
    result.error = reader.error();
    return result;
}

class StreamLineReaderCases : public ::testing::TestWithParam<ReaderCase> {};

// The uncut body is checked first, so a wrong expectation shows up there once and not as a fault
// of the cutting. The loops then stop at the first bad cut and name its position or seed.
TEST_P(StreamLineReaderCases, SameIncrementsHoweverTheBodyIsCut) {
    const auto& c = GetParam();
    const auto whole = readInPieces(c.service, c.body, {});
    EXPECT_EQ(whole.texts, c.expected);
    EXPECT_EQ(whole.ended, c.ends);
    EXPECT_EQ(whole.error, c.error);

    // Both ends are included: at 0 the first piece is empty and at the body's size the last one
    // is, and an empty piece must change nothing. The positions between them also fall inside the
    // byte order mark, between a carriage return and its line feed, and inside multi-byte
    // characters.
    for (std::size_t at = 0; at <= c.body.size(); ++at) {
        const auto cut = readInPieces(c.service, c.body, {at});
        ASSERT_EQ(cut.texts, c.expected) << "cut at byte " << at;
        ASSERT_EQ(cut.ended, c.ends) << "cut at byte " << at;
        ASSERT_EQ(cut.error, c.error) << "cut at byte " << at;
    }

    // Cuts at 1 to size - 1 give pieces of one byte each; the last byte comes from the final feed
    // in readInPieces. A body of 5 bytes has the cuts 1, 2, 3 and 4.
    std::vector<std::size_t> everyByte;
    for (std::size_t at = 1; at < c.body.size(); ++at) everyByte.push_back(at);
    EXPECT_EQ(readInPieces(c.service, c.body, everyByte).texts, c.expected) << "byte by byte";

    // The seed is new on each run, so different cuts are tried over time. It is part of the
    // failure text because setting it here is the way to get the same cuts again.
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    for (int round = 0; round < 50; ++round) {
        std::vector<std::size_t> cuts;
        std::size_t at = 0;
        while (true) {
            // Pieces are 1 to 17 bytes long; the 1 keeps the loop moving when the remainder is 0.
            // For a body of 20 bytes, remainders of 4 and 16 give the cut 5 and then 22, which
            // ends the loop and leaves pieces of 5 and 15 bytes.
            at += 1 + random() % 17;
            if (at >= c.body.size()) break;
            cuts.push_back(at);
        }
        const auto pieces = readInPieces(c.service, c.body, cuts);
        ASSERT_EQ(pieces.texts, c.expected) << "random pieces, seed " << seed;
        ASSERT_EQ(pieces.error, c.error) << "random pieces, seed " << seed;
    }
}

// The case name becomes part of the test name, so it must be unique in the list and consist of
// ASCII letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Bodies, StreamLineReaderCases, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamLineReader, AfterTheDoneRecordNothingIsRead) {
    StreamLineReader reader(StreamService::Ollama);
    std::vector<std::string> texts;
    // Text that comes before the done record in the same piece is still given out although feed
    // returns false. A caller must therefore use the texts before it acts on the return value.
    EXPECT_FALSE(reader.feed(ollamaLine("a") + ollamaLine("", true), texts));
    EXPECT_TRUE(reader.ended());
    EXPECT_FALSE(reader.feed(ollamaLine("b"), texts));
    EXPECT_EQ(texts, std::vector<std::string>{"a"});
}

TEST(StreamLineReader, AnErrorEventEndsTheStreamWithTheServicesOwnFields) {
    struct Case {
        const char* name;
        StreamService service;
        std::string line;
        std::optional<std::string> error; // none: not an error, the stream goes on
    };
    // The text before the colon is the error's type, or its code when the type is null, or
    // Gemini's status even when a code is there too: code 500 with status INTERNAL gives
    // "INTERNAL: ...". Without a message the code stands alone, as "429". An error with none of
    // these fields is given as JSON, and a Claude error event without an error object as its whole
    // payload.
    const std::vector<Case> cases = {
        {"Claude", StreamService::Claude,
         "data: {\"type\":\"error\",\"error\":{\"type\":\"overloaded_error\",\"message\":\"Overloaded\"}}",
         "overloaded_error: Overloaded"},
        {"Claude without an error object", StreamService::Claude, "data: {\"type\":\"error\"}", R"({"type":"error"})"},
        {"OpenAI", StreamService::OpenAI,
         "data: {\"error\":{\"message\":\"The server had an error\",\"type\":\"server_error\",\"param\":null,\"code\":null}}",
         "server_error: The server had an error"},
        {"OpenAI without a type", StreamService::OpenAI,
         "data: {\"error\":{\"message\":\"Rate limit reached\",\"type\":null,\"code\":\"rate_limit_exceeded\"}}",
         "rate_limit_exceeded: Rate limit reached"},
        {"OpenRouter with a numeric code and an empty delta", StreamService::OpenRouter,
         "data: {\"id\":\"gen-1\",\"error\":{\"code\":502,\"message\":\"Provider returned error\"},"
         "\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\"},\"finish_reason\":\"error\"}]}",
         "502: Provider returned error"},
        {"Gemini", StreamService::Gemini,
         "data: {\"error\":{\"code\":500,\"message\":\"An internal error has occurred.\",\"status\":\"INTERNAL\"}}",
         "INTERNAL: An internal error has occurred."},
        {"Gemini with a code only", StreamService::Gemini, "data: {\"error\":{\"code\":429}}", "429"},
        {"Ollama", StreamService::Ollama, "{\"error\":\"model runner has unexpectedly stopped\"}",
         "model runner has unexpectedly stopped"},
        {"an error of another shape is given as its JSON", StreamService::OpenAI, "data: {\"error\":[1,\"zwei\"]}",
         R"([1,"zwei"])"},
        {"an empty error object", StreamService::OpenAI, "data: {\"error\":{}}", "{}"},
        {"a null error is none", StreamService::OpenAI, "data: {\"error\":null}", std::nullopt},
        {"an event named error without a payload of one", StreamService::Claude, "event: error", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamLineReader reader(c.service);
        std::vector<std::string> texts;
        // The line feed is added here because the reader takes up a line only once it is complete.
        // The stream goes on exactly when no error is expected.
        EXPECT_EQ(reader.feed(c.line + "\n", texts), !c.error);
        // This matters for the OpenRouter case, whose payload carries an empty delta beside the
        // error: the error wins and not even an empty increment is given.
        EXPECT_TRUE(texts.empty());
        EXPECT_EQ(reader.error(), c.error);
        EXPECT_EQ(reader.ended(), c.error.has_value());
    }
}

// The line arrives in more than 28,000 pieces. A reader that searched all it had kept again for
// each piece would go through nearly three billion bytes, so such a change would show in the
// running time, while the expectations check that the text comes out whole and once.
TEST(StreamLineReader, ALongLineArrivingInSmallPiecesIsReadOnce) {
    const std::string text(200000, 'x');
    const std::string body = openAIDelta(text);
    StreamLineReader reader(StreamService::OpenAI);
    std::vector<std::string> texts;
    // The last piece may be shorter than 7 bytes, as substr stops at the end of the body.
    for (std::size_t at = 0; at < body.size(); at += 7) reader.feed(std::string_view(body).substr(at, 7), texts);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], text);
}

} // namespace
} // namespace korrin::providers
