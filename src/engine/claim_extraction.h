#pragma once
// Claim extraction: one short request (the extraction role's service and model, resolveRole; 800
// tokens, temperature 0, no signal) asks for the atomic claims of a reply as a JSON list; whatever
// goes wrong, the reply is split into sentences instead (claims.h). It never fails.

#include "journal/usage_meter.h"
#include "providers/chat_provider.h"
#include "settings/app_settings.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace korrin::engine {

// A trace, when given, receives the request's usage and texts (its reply stays empty when the
// request failed). When the reply had to be split into sentences, `fallbackReason`, when given,
// receives why, in words for the user (extractionFallbackMessage).
asio::awaitable<std::vector<std::string>> extractClaims(std::string reply, settings::AppSettings settings,
                                                        asio::any_io_executor executor, journal::RequestTrace* trace = nullptr,
                                                        std::string* fallbackReason = nullptr);

} // namespace korrin::engine
