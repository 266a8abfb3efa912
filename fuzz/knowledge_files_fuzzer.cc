// The knowledge base's loader on arbitrary file contents: the claim-file reader (its fast reader
// and the general JSON parser behind it) and the index reader. Besides crashes it checks that the
// claim-file reader agrees with a plain reading through the JSON parser, and that an index that
// reads cleanly is written back as the same entries.
#include "core/json.h"
#include "core/log.h"
#include "knowledge/knowledge_files.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace korrin;
using namespace korrin::knowledge;

namespace {

// The stored claims of a file by the rules of a stored claim, read with the JSON parser alone.
std::optional<std::vector<KnowledgeClaim>> plainReading(std::string_view text) {
    std::optional<Json> json;
    try {
        json = tryParseJson(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!json || !json->is_array()) return std::nullopt;
    std::vector<KnowledgeClaim> claims;
    for (const auto& element : *json) {
        if (!element.is_object()) continue;
        KnowledgeClaim claim;
        auto text = [&](const char* key, std::string& field) {
            if (element.contains(key) && element[key].is_string()) field = element[key].get<std::string>();
        };
        text("id", claim.id);
        text("text", claim.text);
        text("agent", claim.agent);
        text("sessionId", claim.sessionId);
        text("sessionProblem", claim.sessionProblem);
        if (element.contains("embedding") && element["embedding"].is_array()) {
            bool numbers = true;
            for (const auto& v : element["embedding"]) numbers = numbers && v.is_number();
            if (numbers)
                for (const auto& v : element["embedding"]) claim.embedding.push_back(v.get<double>());
        }
        if (element.contains("timestamp") && element["timestamp"].is_number()) {
            const double time = element["timestamp"].get<double>();
            claim.timestamp = std::isfinite(time) && std::fabs(time) <= 9.2e18 ? std::llround(time) : 0;
        }
        if (element.contains("teacherScore") && element["teacherScore"].is_number())
            claim.teacherScore = element["teacherScore"].get<double>();
        if (element.contains("validated")) {
            const Json& v = element["validated"];
            claim.validated = v.is_boolean() ? v.get<bool>()
                              : v.is_number() ? (v.get<double>() != 0 && !std::isnan(v.get<double>()))
                              : v.is_string() ? !v.get<std::string>().empty()
                                              : !v.is_null();
        }
        claims.push_back(std::move(claim));
    }
    return claims;
}

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::setStderrLevel(log::Level::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const ClaimFileContents contents = readClaimFile(text);
    const auto expected = plainReading(text);
    if ((contents.block != nullptr) != expected.has_value()) std::abort();
    if (expected) {
        if (contents.block->size() != expected->size()) std::abort();
        for (std::size_t i = 0; i < expected->size(); ++i) {
            const KnowledgeClaim claim = contents.block->claim(i);
            const KnowledgeClaim& want = (*expected)[i];
            if (claim.id != want.id || claim.text != want.text || claim.agent != want.agent ||
                claim.sessionId != want.sessionId || claim.sessionProblem != want.sessionProblem ||
                claim.timestamp != want.timestamp || !sameNumber(claim.teacherScore, want.teacherScore) ||
                claim.validated != want.validated || claim.embedding.size() != want.embedding.size())
                std::abort();
            for (std::size_t j = 0; j < want.embedding.size(); ++j)
                if (!sameNumber(claim.embedding[j], want.embedding[j])) std::abort();
            if (reinterpret_cast<std::uintptr_t>(contents.block->vector(i)) % 64 != 0) std::abort();
        }
    }

    const IndexContents index = readIndexFile(text);
    if (index.clean) {
        const IndexContents again = readIndexFile(indexFileText(index.index));
        if (!again.clean || again.index.sessions != index.index.sessions) std::abort();
    }
    return 0;
}
