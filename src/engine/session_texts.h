#pragma once
// The texts of a session run that depend only on their arguments: the agents' prompts, the
// distilled solution and the signal of a reply, the teacher feedback as the next cycle reads it,
// and the run's own messages. No file here touches the network, so they can be tested and fuzzed
// on their own.

#include "session/session.h"
#include "knowledge/knowledge_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::engine {

// The critic's done signal; it ends an inner loop from the minimum round on.
extern const std::string_view kInnerLoopDoneSignal;
// The failure text of a run whose failure carries no message.
extern const std::string_view kUnknownRunFailure;

// "Kein API-Key für {provider} konfiguriert. …"
std::string missingApiKeyMessage(std::string_view provider);
// The log line (without its tag) when the knowledge base gave prior claims.
std::string priorKnowledgeLogMessage(std::size_t count);

// Why claim extraction split a reply into sentences: its request to the service and model failed
// (the failure's text), or its answer held no JSON list (no failure).
std::string extractionFallbackMessage(std::string_view service, std::string_view model,
                                      const std::optional<std::string>& failure);

// The one request of the comparison with a single answer: the problem, asked once, alone.
std::string buildSingleAnswerPrompt(std::string_view problem);
// The comparison's text when the single answer or its evaluation failed.
std::string singleAnswerFailedMessage(std::string_view message);

// The constructor's prompt; `prior` holds hits only in round 0 of cycle 0.
std::string buildConstructorPrompt(std::string_view problem, std::string_view solution, std::string_view summary,
                                   std::string_view feedbackText, const std::vector<knowledge::KnowledgeHit>& prior);
// The critic's prompt for round index `round` (shown counted from 1).
std::string buildDevilPrompt(std::string_view problem, std::string_view constructorReply, std::string_view summary,
                             std::string_view feedbackText, int round, std::int64_t devilMinRounds);

// The text after "AKTUELLER LÖSUNGSSTAND:" up to the first end marker, or the whole reply without
// its bracketed tags; trimmed either way.
std::string extractSolution(std::string_view reply);
// The strongest signal token that occurs in the reply; "[ELABORATING]" when none does.
std::string_view extractSignal(std::string_view reply);
// "Score: {score}/100. {feedbackText} Fehlend: {missing aspects}". Fields the teacher gave in
// another form are written as text (numbers in their shortest form, other values as JSON), a
// single aspect given as a text counts as one aspect, and an absent feedback text is empty.
std::string formatTeacherFeedback(const session::TeacherFeedback& evaluation);

} // namespace korrin::engine
