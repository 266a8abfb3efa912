#pragma once
// Claim extraction: one short request (the agent model, 800 tokens, temperature 0, no signal) asks
// for the atomic claims of a reply as a JSON list; whatever goes wrong, the reply is split into
// sentences instead (claims.h). It never fails.

#include "journal/usage_meter.h"
#include "providers/chat_provider.h"
#include "settings/app_settings.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace korrin::engine {

// model: agentModel (forRole("extraction") sets it to a model of the role's service); maxTokens 800;
// temperature 0; the extraction prompt; no signal.
providers::ChatOptions extractionChatOptions(const settings::AppSettings& settings);

// A trace, when given, receives the request's usage and texts (its reply stays empty when the
// request failed). When the reply had to be split into sentences, `fallbackReason`, when given,
// receives why, in words for the user (extractionFallbackMessage).
asio::awaitable<std::vector<std::string>> extractClaims(std::string reply, settings::AppSettings settings,
                                                        asio::any_io_executor executor, journal::RequestTrace* trace = nullptr,
                                                        std::string* fallbackReason = nullptr);

} // namespace korrin::engine
