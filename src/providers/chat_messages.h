#pragma once
// The message forms several services share, and the rules every provider applies to the options
// of a call.

#include "providers/chat_provider.h"

#include <optional>
#include <string>
#include <vector>

namespace korrin::providers {

// A text content unchanged; for a list of parts, the `text` of every part of type "text" joined
// in order without separator (other parts dropped).
std::string contentText(const Json& content);

// The chat-completions message list (OpenAI, OpenRouter, Ollama): the system text first when it
// is not empty, then every message in its order, tool messages with their call id and name.
Json toChatCompletionMessages(const std::vector<ChatMessage>& messages, const std::optional<std::string>& system);

// A message as it stands in a request that takes messages unchanged (Claude): role, content and
// whichever of the optional members it has.
Json messageJson(const ChatMessage& message);

// The system prompt of a chat call: `system` when present (even when empty), else
// `systemPrompt`; none when that is empty or absent.
std::optional<std::string> chatSystemPrompt(const ChatOptions& options);
// The system prompt of an invoke call: `systemPrompt` only; none when empty or absent.
std::optional<std::string> invokeSystemPrompt(const ChatOptions& options);

} // namespace korrin::providers
