#pragma once
// Claim extraction without the request: the extraction prompt and user message, how the model's
// answer becomes a list of claim texts (the span from the first "[" to the last "]", texts of more
// than 20 characters), and the sentence-split fallback. No file here depends on the network or on
// asio, so the parsing can be fuzzed on its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::engine {

extern const std::string_view kExtractionSystemPrompt;
// The first 3000 characters of the reply, an empty line and the request for a JSON list.
std::string extractionUserMessage(std::string_view reply);

// The claim texts of an extraction answer, in order: the elements that are texts longer than 20
// characters once trimmed (kept untrimmed). None when the answer holds no "[" … "]" span that
// parses as a JSON list.
std::optional<std::vector<std::string>> claimsFromExtractionAnswer(std::string_view answer);

// The fallback: the reply split at every ".", each piece trimmed, the first ten pieces longer than
// 30 characters.
std::vector<std::string> sentenceClaims(std::string_view reply);

} // namespace korrin::engine
