/*
 * Converts conversation messages into the JSON that model services take and settles which system
 * prompt a call uses. One conversion flattens content to plain text for chat-completions services,
 * while the other passes content through with its structure intact. The functions keep no state
 * and leave their inputs unchanged.
 */
#include "providers/chat_messages.h"

namespace korrin::providers {

ChatMessage userMessage(std::string text) {
    ChatMessage message;
    message.role = "user";
    message.content = std::move(text);
    return message;
}

std::string contentText(const Json& content) {
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    // Content that is neither text nor a list, such as null, gives an empty string, not an error.
    if (!content.is_array()) return text;
    for (const auto& part : content) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        if (type == part.end() || *type != "text") continue;
        auto partText = part.find("text");
        if (partText != part.end() && partText->is_string()) text += partText->get<std::string>();
    }
    return text;
}

Json toChatCompletionMessages(const std::vector<ChatMessage>& messages, const std::optional<std::string>& system) {
    Json list = Json::array();
    if (system && !system->empty()) list.push_back(Json{{"role", "system"}, {"content", *system}});
    for (const auto& message : messages) {
        Json element = Json::object();
        element["role"] = message.role;
        element["content"] = contentText(message.content);
        // A tool message carries a `tool_call_id` even when none was set, then as an empty string;
        // any `tool_calls` on it are left out.
        if (message.role == "tool") {
            element["tool_call_id"] = message.tool_call_id.value_or("");
            if (message.name && !message.name->empty()) element["name"] = *message.name;
        } else if (message.tool_calls) {
            element["tool_calls"] = *message.tool_calls;
        }
        list.push_back(std::move(element));
    }
    return list;
}

Json messageJson(const ChatMessage& message) {
    Json element = Json::object();
    element["role"] = message.role;
    element["content"] = message.content;
    if (message.tool_call_id) element["tool_call_id"] = *message.tool_call_id;
    if (message.name) element["name"] = *message.name;
    if (message.tool_calls) element["tool_calls"] = *message.tool_calls;
    return element;
}

std::optional<std::string> chatSystemPrompt(const ChatOptions& options) {
    // Presence decides, not content: an empty `system` still wins over a filled `systemPrompt`,
    // and the call then goes out without a system prompt.
    const auto& prompt = options.system ? options.system : options.systemPrompt;
    if (!prompt || prompt->empty()) return std::nullopt;
    return prompt;
}

std::optional<std::string> invokeSystemPrompt(const ChatOptions& options) {
    if (!options.systemPrompt || options.systemPrompt->empty()) return std::nullopt;
    return options.systemPrompt;
}

} // namespace korrin::providers
