/*
 * Turns one request into a usage record: traceRequest notes what is sent and hands the options the
 * trace's usage sink, traceReply adds the answer, and measureRequest counts and prices the result.
 * The sink must be in place before the request goes out, and measuring comes last.
 */
#include "journal/usage_meter.h"

#include "core/text.h"

namespace korrin::journal {

void traceRequest(RequestTrace* trace, providers::ChatOptions& options, std::string_view message) {
    if (!trace) return;
    trace->model = options.model.value_or("");
    trace->prompt = options.system.value_or("");
    trace->prompt += message;
    options.usage = trace->usage;
}

void traceReply(RequestTrace* trace, std::string reply) {
    if (!trace) return;
    trace->reply = std::move(reply);
    trace->answered = true;
}

std::int64_t estimateTokens(std::string_view text) {
    // Rounds up: a length of 5 gives (5 + 3) / 4 = 2, an empty text 0.
    return static_cast<std::int64_t>((utf16Length(text) + 3) / 4);
}

session::RoleUsage measureRequest(const RequestTrace& trace, const settings::AppSettings& config) {
    session::RoleUsage usage;
    usage.requests = 1;
    const providers::RequestUsage reported = trace.usage ? *trace.usage : providers::RequestUsage{};
    // Input and output are decided apart, so one request can hold a reported count beside an
    // estimate.
    if (reported.inputTokens) usage.inputTokens = *reported.inputTokens;
    else usage.estimatedInputTokens = estimateTokens(trace.prompt);
    if (reported.outputTokens) usage.outputTokens = *reported.outputTokens;
    else usage.estimatedOutputTokens = estimateTokens(trace.reply);
    const auto price = trace.service.empty() ? config.priceFor(trace.model) : config.priceFor(trace.service, trace.model);
    if (price) {
        const double input = static_cast<double>(usage.inputTokens + usage.estimatedInputTokens);
        const double output = static_cast<double>(usage.outputTokens + usage.estimatedOutputTokens);
        // 2000 input tokens at 3 and 500 output tokens at 15 cost (6000 + 7500) / 1e6 = 0.0135.
        usage.costUsd = (input * price->input + output * price->output) / 1e6;
    } else {
        usage.unpricedRequests = 1;
    }
    return usage;
}

} // namespace korrin::journal
