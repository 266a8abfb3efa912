/*
 * Picks which compiled copy of the forward pass runs, sizes its scratch memory and lays out the
 * weights it reads. packedFloats gives the room that packLinear fills, and allocateFloats supplies
 * memory with the alignment. The PackedLinear that packLinear returns only points into that
 * memory, so the buffer must outlive every layer packed into it.
 */
#include "knowledge/encoder_kernels.h"

#include "core/error.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/mman.h>

namespace korrin::knowledge::encoder {

namespace generic {
extern const KernelVariant variant;
}
#ifdef KORRIN_ENCODER_AVX2
namespace avx2 {
extern const KernelVariant variant;
}
#endif

std::size_t workspaceFloats(const ForwardPlan& plan, int tokens) {
    const auto n = static_cast<std::size_t>(tokens);
    const auto hidden = static_cast<std::size_t>(plan.hidden);
    return n * (5 * hidden + static_cast<std::size_t>(plan.intermediate)) + n;
}

const KernelVariant& genericKernels() { return generic::variant; }

const KernelVariant* avx2Kernels() {
#ifdef KORRIN_ENCODER_AVX2
    // Both features are required because the variant is built with both; the static keeps the
    // answer after the first call.
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (supported) return &avx2::variant;
#endif
    return nullptr;
}

const KernelVariant& bestKernels() {
    const char* forced = std::getenv("KORRIN_ENCODER_KERNELS");
    // Any other value is ignored and the CPU decides.
    if (forced && std::string_view(forced) == "generic") return genericKernels();
    const KernelVariant* fast = avx2Kernels();
    return fast ? *fast : genericKernels();
}

void AlignedFree::operator()(float* data) const { std::free(data); }

AlignedFloats allocateFloats(std::size_t count) {
    // Large blocks go on huge pages where the system offers them: the load then takes a few
    // page faults instead of thousands, and streaming the weights misses the TLB less.
    constexpr std::size_t kHugePage = 2 * 1024 * 1024;
    const std::size_t alignment = count * sizeof(float) >= kHugePage ? kHugePage : 64;
    // aligned_alloc wants a multiple of the alignment: 100 floats are 400 bytes and become 448.
    // The lower bound gives a count of 0 one full unit.
    const std::size_t bytes = std::max<std::size_t>(alignment, (count * sizeof(float) + alignment - 1) / alignment * alignment);
    auto* data = static_cast<float*>(std::aligned_alloc(alignment, bytes));
    if (!data) throw Error("Not enough memory for the sentence encoder's weights");
    // Only a hint: if the system refuses, the block stays usable on ordinary pages, so the result
    // is not checked.
    if (alignment == kHugePage) ::madvise(data, bytes, MADV_HUGEPAGE);
    return AlignedFloats(data);
}

std::size_t packedFloats(int out, int in) {
    // Rounds up to whole panels: out = 20, in = 3 gives 2 panels and 2 · 16 · (3 + 1) = 128
    // floats, the extra one per lane being the bias.
    const auto panels = static_cast<std::size_t>((out + kPanel - 1) / kPanel);
    return panels * kPanel * (static_cast<std::size_t>(in) + 1);
}

PackedLinear packLinear(const float* weight, const float* bias, int out, int in, float* destination) {
    const int panels = (out + kPanel - 1) / kPanel;
    const std::size_t weightFloats = static_cast<std::size_t>(panels) * kPanel * static_cast<std::size_t>(in);
    // Written in order, read from kPanel rows at once; the lanes past `out` are zeros.
    float* next = destination;
    for (int panel = 0; panel < panels; ++panel) {
        const int first = panel * kPanel;
        // With out = 20 the second panel starts at row 16 and has 4 real lanes; the other 12 are
        // zeroed.
        const int lanes = out - first < kPanel ? out - first : kPanel;
        for (int k = 0; k < in; ++k, next += kPanel) {
            for (int lane = 0; lane < lanes; ++lane) next[lane] = weight[static_cast<std::size_t>(first + lane) * in + k];
            for (int lane = lanes; lane < kPanel; ++lane) next[lane] = 0;
        }
    }
    float* packedBias = destination + weightFloats;
    std::memcpy(packedBias, bias, static_cast<std::size_t>(out) * sizeof(float));
    std::fill(packedBias + out, packedBias + panels * kPanel, 0.0f);
    return PackedLinear{destination, packedBias, in, out};
}

} // namespace korrin::knowledge::encoder
