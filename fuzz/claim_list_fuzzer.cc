// The claim extraction's answer and the sentence-split fallback on arbitrary text. Besides
// crashes it checks their promises: every kept claim is longer than 20 characters once trimmed
// (30 for the fallback), at most ten sentences come back, and the user message never carries more
// than the first 3000 characters of the reply.
#include "core/text.h"
#include "engine/claims.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace korrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto claims = engine::claimsFromExtractionAnswer(text))
        for (const auto& claim : *claims)
            if (utf16Length(trim(claim)) <= 20) std::abort();
    const auto sentences = engine::sentenceClaims(text);
    if (sentences.size() > 10) std::abort();
    for (const auto& sentence : sentences)
        if (utf16Length(sentence) <= 30 || sentence != trim(sentence)) std::abort();
    const std::string message = engine::extractionUserMessage(text);
    const std::size_t tail = utf16Length("\n\nExtrahiere als JSON-Array:");
    if (utf16Length(message) > 3000 + tail) std::abort();
    return 0;
}
