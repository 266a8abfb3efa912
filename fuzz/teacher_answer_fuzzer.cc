// The teacher's answer on arbitrary text. Besides crashes it checks the conversion's promises: a
// record always comes back, with the cycle it was given, and an answer without a "{" … "}" span
// gives the fallback record. The record is also written as JSON, as the views and notes do.
#include "core/json.h"
#include "core/log.h"
#include "engine/teacher_answer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every unusable answer is logged; the terminal would fill with those lines.
    korrin::log::setStderrLevel(korrin::log::Level::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto feedback = korrin::engine::teacherFeedbackFromAnswer(answer, 7);
    if (feedback.cycle != 7) std::abort();
    const auto open = answer.find('{');
    if (open == std::string_view::npos || answer.rfind('}') == std::string_view::npos || answer.rfind('}') < open) {
        if (feedback.score != 0 || feedback.approved || feedback.missingAspects.size() != 1) std::abort();
    }
    const std::string text = korrin::toJsonText(feedback.toJson());
    if (text.empty()) std::abort();
    return 0;
}
