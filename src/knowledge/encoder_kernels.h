#pragma once
// The sentence encoder's forward pass over plain arrays. It is compiled twice: once for every
// x86-64 CPU and once with AVX2 and FMA, and the variant is picked once at run time by what the
// CPU offers (a build for the oldest CPU runs about half as fast). The two copies share nothing
// but this header: no inline function or template of another library is compiled into the AVX2
// copy, so the linker can never hand an AVX2 instruction to a CPU without it.
//
// The linear layers' weights are packed once at load into panels of kPanel outputs, each panel
// holding, input by input, the kPanel weights of its outputs; a call then streams each panel
// once and keeps it in the cache while every token is multiplied with it.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korrin::knowledge::encoder {

constexpr int kPanel = 16;

// A linear layer y = x·Wᵀ + b, packed: weights [panels][in][kPanel], bias [panels·kPanel], both
// padded with zeros past `out`.
struct PackedLinear {
    const float* weights = nullptr;
    const float* bias = nullptr;
    int in = 0;
    int out = 0;
};

struct NormWeights {
    const float* weight = nullptr;
    const float* bias = nullptr;
};

struct LayerPlan {
    PackedLinear queryKeyValue; // the three projections side by side: out = 3 · hidden
    PackedLinear attentionOutput;
    NormWeights attentionNorm;
    PackedLinear intermediate;
    PackedLinear output;
    NormWeights outputNorm;
};

// Everything one forward pass reads. The embedding tables are row-major [rows][hidden].
struct ForwardPlan {
    int hidden = 0;
    int heads = 0;
    int intermediate = 0;
    float layerNormEps = 1e-12f;
    const float* wordEmbeddings = nullptr;
    const float* positionEmbeddings = nullptr;
    const float* tokenTypeEmbeddings = nullptr;
    NormWeights embeddingNorm;
    const LayerPlan* layers = nullptr;
    int layerCount = 0;
};

// Scratch floats one pass over `tokens` tokens needs.
std::size_t workspaceFloats(const ForwardPlan& plan, int tokens);

// Runs the encoder over the token ids (each checked by the caller to lie inside the vocabulary
// and the position table) and writes the mean of the last hidden states (hidden floats) to
// `pooled`.
using ForwardFunction = void (*)(const ForwardPlan& plan, const std::int32_t* ids, int tokens, float* workspace,
                                 float* pooled);
// Only the packed matrix products of one pass, with nothing around them (benchmarks: the floor
// that the rest of the pass adds to).
using ProductsFunction = void (*)(const ForwardPlan& plan, int tokens, float* workspace);

struct KernelVariant {
    const char* name; // "generic" or "avx2"
    ForwardFunction forward;
    ProductsFunction productsOnly;
};

const KernelVariant& genericKernels();
// The AVX2 and FMA variant, or none when the CPU lacks either.
const KernelVariant* avx2Kernels();
// The fastest variant this CPU runs; KORRIN_ENCODER_KERNELS=generic forces the other (tests).
const KernelVariant& bestKernels();

// Memory for packed weights, aligned to a cache line.
struct AlignedFree {
    void operator()(float* data) const;
};
using AlignedFloats = std::unique_ptr<float[], AlignedFree>;
AlignedFloats allocateFloats(std::size_t count);

// Floats of a packed layer: weights, then bias.
std::size_t packedFloats(int out, int in);
// Packs weight [out][in] (row-major) and bias [out] into `destination` (packedFloats(out, in)
// floats) and returns the layer that points into it.
PackedLinear packLinear(const float* weight, const float* bias, int out, int in, float* destination);

} // namespace korrin::knowledge::encoder
