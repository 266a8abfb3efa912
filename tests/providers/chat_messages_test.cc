// The shared message forms and the system-prompt rule of chat and invoke.
#include "providers/chat_messages.h"

#include <gtest/gtest.h>

namespace korrin::providers {
namespace {

// The tests feed message content, message lists and system-prompt options through the conversion
// functions and compare the results with fixed tables and JSON text. contentText reduces content
// to plain text, which toChatCompletionMessages needs for a tool result given as parts. The last
// table sets the prompt choice of chat beside that of invoke for the same options.
TEST(ContentText, TextsPartsAndOtherValues) {
    struct Case {
        const char* content;
        std::string expected;
    };
    // A part counts only if its type is "text" and it has a text; other parts are skipped without
    // an error. The texts are joined with nothing between them.
    const std::vector<Case> cases = {
        {R"("Hallo")", "Hallo"},
        {R"("")", ""},
        {R"([{"type":"text","text":"a"},{"type":"image","url":"x"},{"type":"text","text":"b"}])", "ab"},
        {R"([{"type":"image"},{"text":"ohne Typ"},{"type":"text"}])", ""},
        {R"([])", ""},
        {R"(null)", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(contentText(Json::parse(c.content)), c.expected) << c.content;
}

TEST(ToChatCompletionMessages, SystemFirstThenEveryMessageInItsForm) {
    ChatMessage tool;
    tool.role = "tool";
    tool.content = Json::parse(R"([{"type":"text","text":"42"}])");
    tool.tool_call_id = "call_9";
    tool.name = "rechne";
    ChatMessage assistant;
    assistant.role = "assistant";
    assistant.content = "";
    assistant.tool_calls = Json::parse(R"([{"id":"call_9"}])");
    ChatMessage toolWithoutId;
    toolWithoutId.role = "tool";
    toolWithoutId.content = "x";
    // A name on a message of another role is not part of the chat-completions form.
    ChatMessage named = userMessage("Hallo");
    named.name = "ignoriert";

    // Compared as text, so the order of the keys counts too. A tool message without an id still
    // gets an empty tool_call_id, but no name.
    EXPECT_EQ(toJsonLine(toChatCompletionMessages({named, assistant, tool, toolWithoutId}, "Sei genau.")),
              R"([{"role":"system","content":"Sei genau."},{"role":"user","content":"Hallo"},)"
              R"({"role":"assistant","content":"","tool_calls":[{"id":"call_9"}]},)"
              R"({"role":"tool","content":"42","tool_call_id":"call_9","name":"rechne"},)"
              R"({"role":"tool","content":"x","tool_call_id":""}])");
    EXPECT_EQ(toJsonLine(toChatCompletionMessages({userMessage("a")}, "")), R"([{"role":"user","content":"a"}])");
    EXPECT_EQ(toJsonLine(toChatCompletionMessages({userMessage("a")}, std::nullopt)), R"([{"role":"user","content":"a"}])");
}

TEST(SystemPrompt, ChatTakesSystemEvenWhenEmptyAndInvokeOnlySystemPrompt) {
    struct Case {
        std::optional<std::string> system;
        std::optional<std::string> systemPrompt;
        std::optional<std::string> chat;
        std::optional<std::string> invoke;
    };
    // In the second row the empty system hides "P" from chat, which then has no prompt at all: the
    // result is nullopt, not an empty string.
    const std::vector<Case> cases = {
        {"S", "P", "S", "P"},
        {"", "P", std::nullopt, "P"},
        {std::nullopt, "P", "P", "P"},
        {"S", std::nullopt, "S", std::nullopt},
        {std::nullopt, "", std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        ChatOptions options;
        options.system = c.system;
        options.systemPrompt = c.systemPrompt;
        EXPECT_EQ(chatSystemPrompt(options), c.chat);
        EXPECT_EQ(invokeSystemPrompt(options), c.invoke);
    }
}

} // namespace
} // namespace korrin::providers
