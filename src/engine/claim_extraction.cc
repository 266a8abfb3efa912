/*
 * Gets a list of claims out of a reply by asking a language model, and cuts the reply into
 * sentences when the request throws or the answer holds no list. Both outcomes meet in one
 * optional that is still empty when the fallback is needed. The trace is filled along the way, so
 * it shows how far the request came.
 */
#include "engine/claim_extraction.h"

#include "core/error.h"
#include "core/log.h"
#include "engine/claims.h"
#include "engine/role_request.h"
#include "engine/session_texts.h"

#include <optional>

namespace korrin::engine {

// The reply, settings and executor are taken by value because the coroutine can outlive the
// caller's arguments; the two pointers must stay valid until it finishes.
asio::awaitable<std::vector<std::string>> extractClaims(std::string reply, settings::AppSettings settings,
                                                        asio::any_io_executor executor, journal::RequestTrace* trace,
                                                        std::string* fallbackReason) {
    std::optional<std::vector<std::string>> claims;
    // Tells the two fallback cases apart: set when the request threw, null when the answer was
    // unusable.
    std::exception_ptr failure;
    RoleRequest request = resolveRole(settings, session::UsageRole::extraction);
    try {
        auto provider = createRoleProvider(settings, request, executor);
        std::string message = extractionUserMessage(reply);
        providers::ChatOptions options = request.options;
        journal::traceRequest(trace, options, message);
        if (trace) trace->service = request.service;
        std::vector<providers::ChatMessage> messages{providers::userMessage(std::move(message))};
        ChunkStream stream = provider->chat(std::move(messages), std::move(options));
        std::string answer = co_await stream.readAll();
        journal::traceReply(trace, answer);
        claims = claimsFromExtractionAnswer(std::move(answer));
    } catch (...) {
        failure = std::current_exception();
    }
    // An empty list counts as an answer, so it brings no fallback.
    if (!claims) {
        // Sentences are a poor stand-in for claims (duplicates, convergence and the knowledge
        // base all run on them), so the caller is told why, to show the user.
        log::info("Claims", failure ? "extraction request failed, splitting the reply into sentences: " + errorMessage(failure)
                                    : std::string("extraction answer held no JSON list, splitting the reply into sentences"));
        if (fallbackReason)
            *fallbackReason = extractionFallbackMessage(request.service, request.model,
                                                        failure ? std::optional(errorMessage(failure)) : std::nullopt);
        claims = sentenceClaims(reply);
    }
    co_return *claims;
}

} // namespace korrin::engine
