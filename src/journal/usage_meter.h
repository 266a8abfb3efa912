#pragma once
// What one request to a model service cost: the token counts its service reported in the reply,
// and, where it reported none, an estimate from the texts' lengths (kept apart from the counts,
// so an estimate is never shown as one), and the price of those tokens when the price table
// knows the model. A session sums these per role in the live record.

#include "providers/chat_provider.h"
#include "session/session.h"
#include "settings/app_settings.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korrin::journal {

// What a request leaves behind for its bill: the sink the provider fills, the model it named, and
// the texts an estimate is made from.
struct RequestTrace {
    std::shared_ptr<providers::RequestUsage> usage = std::make_shared<providers::RequestUsage>();
    std::string model;
    // The service asked; empty for the active one.
    std::string service;
    // The system prompt and the user message as sent, and the reply as received (so far).
    std::string prompt;
    std::string reply;
    // Whether the reply was read to its end (or to an abort); a failed request is not billed.
    bool answered = false;
};

// Points the options' usage sink at the trace and notes the model and the prompt as sent (the
// system prompt and the user message). Nothing without a trace.
void traceRequest(RequestTrace* trace, providers::ChatOptions& options, std::string_view message);
// Notes the reply as read, and that one came.
void traceReply(RequestTrace* trace, std::string reply);

// About four characters to a token: the rule of thumb the services give for their tokenizers.
std::int64_t estimateTokens(std::string_view text);

// One request as the usage sums count it, priced for the trace's service.
session::RoleUsage measureRequest(const RequestTrace& trace, const settings::AppSettings& config);

} // namespace korrin::journal
