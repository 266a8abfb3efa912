// The knowledge base's loader on arbitrary file contents: the claim-file reader (its fast reader
// and the general JSON parser behind it) and the index reader. Besides crashes it checks that the
// claim-file reader agrees with a plain reading through the JSON parser, and that an index that
// reads cleanly is written back as the same entries, with the members another version added.
#include "core/json.h"
#include "core/log.h"
#include "knowledge/knowledge_files.h"
#include "support/reference_claims.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

using namespace korrin;
using namespace korrin::knowledge;

namespace {

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::setStderrLevel(log::Level::Error);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const ClaimFileContents contents = readClaimFile(text);
    const auto expected = test::referenceClaims(text);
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
        if (!again.clean || again.index.sessions != index.index.sessions ||
            again.index.otherMembers != index.index.otherMembers)
            std::abort();
    }
    return 0;
}
