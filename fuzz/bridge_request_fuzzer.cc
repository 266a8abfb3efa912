// The bridge's request reader on arbitrary text, as serve mode runs it: read the request, then
// write the response that carries its id and arguments (or the failure). Besides crashes it
// checks the reader's promises: a request that reads has a command and an object or no
// arguments; text nested deeper than the limit is refused with its own message, exactly when the
// JSON parser would have built a deeper tree; and every response reads back as the same values.
//
// Inputs are taken as they are, or, when the first byte is 0xF0 or above, as a recipe for deep
// and large text: head, unit and tail separated by zero bytes, the unit repeated 2^(byte-0xF0)
// times, up to serve mode's 4 MB body limit.
#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "host/bridge.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace korrin;

namespace {

constexpr std::size_t kLargestBody = 4 * 1024 * 1024;

std::string textOf(std::string_view data) {
    if (data.empty() || static_cast<unsigned char>(data[0]) < 0xF0) return std::string(data);
    const auto repeats = std::size_t{1} << std::min(static_cast<unsigned char>(data[0]) - 0xF0, 15);
    auto rest = data.substr(1);
    auto part = [&rest] {
        const auto end = rest.find('\0');
        auto piece = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        return piece;
    };
    const auto head = part();
    const auto unit = part();
    const auto tail = rest;
    std::string text(head);
    const auto count = unit.empty() ? 0 : std::min(repeats, kLargestBody / unit.size());
    text.reserve(head.size() + count * unit.size() + tail.size());
    for (std::size_t i = 0; i < count; ++i) text += unit;
    text += tail;
    return text;
}

// The deepest nesting of arrays and objects in the value, counted without recursion.
std::size_t depthOf(const nlohmann::json& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        auto [current, depth] = pending.back();
        pending.pop_back();
        if (!current->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& element : *current) pending.emplace_back(&element, depth + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every refused request is logged; the terminal would fill with those lines.
    log::setStderrLevel(log::Level::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = textOf(std::string_view(reinterpret_cast<const char*>(data), size));

    // The pre-scan agrees with the parser on every text the parser reads: refused exactly when
    // the tree would be deeper than the limit. (The plain parser here is iterative; the tree's
    // own destructor is too.) Checked on texts up to 128 KB, which nest 65,000 levels deep, as
    // the plain parse of megabytes would take most of the run's time.
    const bool tooDeep = jsonNestsTooDeep(text);
    if (text.size() <= 128 * 1024) {
        const auto plain = nlohmann::json::parse(sanitizeUtf8(text), nullptr, false);
        if (!plain.is_discarded() && (depthOf(plain) > kMaxJsonDepth) != tooDeep) std::abort();
    }

    Json id;
    std::string response;
    try {
        const auto request = host::parseBridgeRequest(text, &id);
        if (tooDeep) std::abort();
        if (!request.args.is_null() && !request.args.is_object()) std::abort();
        response = host::successResponse(request.id, request.args);
        const auto echoed = parseJson(response);
        if (echoed.at("id") != request.id || echoed.at("result") != request.args) std::abort();
    } catch (const Error& e) {
        if (tooDeep != (e.message() == "bridge request: nested deeper than 512 levels")) std::abort();
        response = host::failureResponse(id, e.name(), e.message());
        const auto failure = parseJson(response);
        if (failure.at("id") != id || failure.at("error").at("message") != e.message()) std::abort();
    }
    if (response.empty()) std::abort();
    return 0;
}
