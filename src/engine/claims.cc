/*
 * Holds the text work around claim extraction: it builds the user message, reads the model's
 * answer and offers a sentence split as a substitute. The reader separates an unusable answer (no
 * value) from a valid list without usable claims (an empty vector), and extractClaims falls back
 * just for the first.
 */
#include "engine/claims.h"

#include "core/json.h"
#include "core/text.h"

namespace korrin::engine {
namespace {

constexpr std::string_view kUserMessageTemplate = "{first 3000 characters of the reply}\n\nExtrahiere als JSON-Array:";
// Must equal the braced part of the template above, or fillTemplate finds nothing to replace.
constexpr std::string_view kReplyPlaceholder = "{first 3000 characters of the reply}";
constexpr std::size_t kReplyCharacters = 3000;
constexpr std::size_t kShortestClaim = 20;    // kept when longer than this, once trimmed
constexpr std::size_t kShortestSentence = 30; // fallback pieces kept when longer than this
constexpr std::size_t kMostSentences = 10;

} // namespace

const std::string_view kExtractionSystemPrompt = "Extrahiere alle atomaren Argumente aus dem folgenden Text.\nGib ein JSON-Array von Strings zurück. Kein anderer Text.\nRegeln:\n- Ein Argument = eine abgeschlossene Aussage\n- Max. 2 Sätze pro Argument\n- Signalwörter wie [READY_FOR_REVIEW] weglassen\n- \"AKTUELLER LÖSUNGSSTAND:\" als Trenner nutzen";

std::string extractionUserMessage(std::string_view reply) {
    const std::string start = utf16Prefix(reply, kReplyCharacters);
    return fillTemplate(kUserMessageTemplate, {{kReplyPlaceholder, start}});
}

std::optional<std::vector<std::string>> claimsFromExtractionAnswer(std::string_view answer) {
    const std::string text = trim(answer);
    // Text around the list is tolerated: from 'Hier: ["x"] Ende' the span '["x"]' is parsed. Two
    // separate lists form one span that is not valid JSON and give no value.
    const auto first = text.find('[');
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.rfind(']');
    if (last == std::string::npos || last < first) return std::nullopt;
    std::optional<Json> list;
    try {
        list = tryParseJson(std::string_view(text).substr(first, last - first + 1));
    } catch (const std::exception&) {
        return std::nullopt; // the JSON parser throws for numbers beyond the range of a double
    }
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<std::string> claims;
    for (const auto& element : *list) {
        // Other element types are skipped without rejecting the list.
        if (!element.is_string()) continue;
        const auto& claim = element.get_ref<const std::string&>();
        if (utf16Length(trim(claim)) > kShortestClaim) claims.push_back(claim);
    }
    return claims;
}

std::vector<std::string> sentenceClaims(std::string_view reply) {
    std::vector<std::string> claims;
    std::size_t start = 0;
    // Allowing start to equal the size gives the text after the last period its turn. For "A.B"
    // the pieces are "A" and "B"; then start is 4, past the size of 3, and the loop ends.
    while (claims.size() < kMostSentences && start <= reply.size()) {
        std::size_t end = reply.find('.', start);
        if (end == std::string_view::npos) end = reply.size();
        std::string piece = trim(reply.substr(start, end - start));
        if (utf16Length(piece) > kShortestSentence) claims.push_back(std::move(piece));
        start = end + 1;
    }
    return claims;
}

} // namespace korrin::engine
