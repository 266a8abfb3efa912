#include "knowledge/sentence_encoder.h"

#include "core/error.h"
#include "core/json.h"
#include "knowledge/safetensors.h"

#include "knowledge/encoder_kernels.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>

namespace korrin::knowledge {
namespace {

Json readJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    auto json = tryParseJson(text.str());
    if (!json || !json->is_object()) throw Error(file.string() + " is not a JSON object");
    return *json;
}

int requireInt(const Json& config, const char* key, const std::filesystem::path& file) {
    if (!config.contains(key) || !config[key].is_number_integer() || config[key].get<std::int64_t>() <= 0 ||
        config[key].get<std::int64_t>() > std::numeric_limits<int>::max())
        throw Error(file.string() + " has no usable \"" + key + "\"");
    return static_cast<int>(config[key].get<std::int64_t>());
}

} // namespace

struct SentenceEncoder::Impl {
    EncoderConfig config;
    std::unique_ptr<WordpieceTokenizer> tokenizer;
    // The embedding tables and norms are read in place from the mapped file; tensors it does not
    // keep aligned are copied once.
    std::unique_ptr<SafetensorsFile> weights;
    std::vector<std::vector<float>> copies;
    // The linear layers, packed once for the kernels.
    encoder::AlignedFloats packed;
    std::vector<encoder::LayerPlan> layers;
    encoder::ForwardPlan plan;
    const encoder::KernelVariant* kernels = nullptr;
};

SentenceEncoder::SentenceEncoder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SentenceEncoder::~SentenceEncoder() = default;

const EncoderConfig& SentenceEncoder::config() const { return m_impl->config; }
const WordpieceTokenizer& SentenceEncoder::tokenizer() const { return *m_impl->tokenizer; }

std::unique_ptr<SentenceEncoder> SentenceEncoder::load(const std::filesystem::path& folder) {
    auto impl = std::make_unique<Impl>();
    auto& c = impl->config;
    const auto configFile = folder / "config.json";
    Json config = readJsonFile(configFile);
    c.hiddenSize = requireInt(config, "hidden_size", configFile);
    c.layers = requireInt(config, "num_hidden_layers", configFile);
    c.heads = requireInt(config, "num_attention_heads", configFile);
    c.intermediateSize = requireInt(config, "intermediate_size", configFile);
    c.maxPositions = requireInt(config, "max_position_embeddings", configFile);
    c.vocabularySize = requireInt(config, "vocab_size", configFile);
    if (config.contains("layer_norm_eps") && config["layer_norm_eps"].is_number())
        c.layerNormEps = config["layer_norm_eps"].get<double>();
    if (c.hiddenSize % c.heads != 0) throw Error(configFile.string() + ": hidden_size is not a multiple of the heads");
    if (config.contains("hidden_act") && config["hidden_act"] != "gelu")
        throw Error(configFile.string() + ": only the GELU activation is supported");

    // The tokenizer's maximum input length, never beyond the position embeddings.
    std::size_t maxLength = static_cast<std::size_t>(c.maxPositions);
    const auto tokenizerFile = folder / "tokenizer_config.json";
    if (std::filesystem::exists(tokenizerFile)) {
        Json tokenizerConfig = readJsonFile(tokenizerFile);
        if (tokenizerConfig.contains("model_max_length") && tokenizerConfig["model_max_length"].is_number_integer()) {
            auto length = tokenizerConfig["model_max_length"].get<std::int64_t>();
            if (length >= 2 && static_cast<std::size_t>(length) < maxLength) maxLength = static_cast<std::size_t>(length);
        }
    }
    impl->tokenizer = std::make_unique<WordpieceTokenizer>(folder / "vocab.txt", maxLength);
    if (impl->tokenizer->vocabularySize() > static_cast<std::size_t>(c.vocabularySize))
        throw Error("vocab.txt has more pieces than the model's vocab_size");

    impl->weights = std::make_unique<SafetensorsFile>(folder / "model.safetensors");
    const auto& weights = *impl->weights;
    // Checkpoints name their tensors with or without the "bert." prefix.
    const std::string prefix = weights.contains("embeddings.word_embeddings.weight") ? "" : "bert.";
    const int h = c.hiddenSize, inter = c.intermediateSize;
    auto tensor = [&](const std::string& name, std::vector<std::int64_t> shape) -> const float* {
        auto view = weights.floatView(prefix + name, shape);
        if (!view.empty()) return view.data();
        impl->copies.push_back(weights.floats(prefix + name, shape));
        return impl->copies.back().data();
    };
    auto norm = [&](const std::string& name) {
        return encoder::NormWeights{tensor(name + ".weight", {h}), tensor(name + ".bias", {h})};
    };

    auto& plan = impl->plan;
    plan.hidden = h;
    plan.heads = c.heads;
    plan.intermediate = inter;
    plan.layerNormEps = static_cast<float>(c.layerNormEps);
    plan.wordEmbeddings = tensor("embeddings.word_embeddings.weight", {c.vocabularySize, h});
    plan.positionEmbeddings = tensor("embeddings.position_embeddings.weight", {c.maxPositions, h});
    const auto& types = weights.tensor(prefix + "embeddings.token_type_embeddings.weight");
    if (types.shape.size() != 2 || types.shape[1] != h || types.shape[0] < 1)
        throw Error("Tensor \"embeddings.token_type_embeddings.weight\" has a bad shape");
    // A single sentence is all of token type 0.
    plan.tokenTypeEmbeddings = tensor("embeddings.token_type_embeddings.weight", types.shape);
    plan.embeddingNorm = norm("embeddings.LayerNorm");

    // Every linear layer is packed once here, so that no call repacks a weight.
    const std::size_t perLayer = encoder::packedFloats(3 * h, h) + encoder::packedFloats(h, h) +
                                 encoder::packedFloats(inter, h) + encoder::packedFloats(h, inter);
    impl->packed = encoder::allocateFloats(perLayer * static_cast<std::size_t>(c.layers));
    float* next = impl->packed.get();
    auto pack = [&](const float* weight, const float* bias, int out, int in) {
        auto layer = encoder::packLinear(weight, bias, out, in, next);
        next += encoder::packedFloats(out, in);
        return layer;
    };
    auto linear = [&](const std::string& name, int out, int in) {
        auto weight = weights.floatView(prefix + name + ".weight", {out, in});
        std::vector<float> copy;
        if (weight.empty()) {
            copy = weights.floats(prefix + name + ".weight", {out, in});
            weight = copy;
        }
        return pack(weight.data(), tensor(name + ".bias", {out}), out, in);
    };
    std::vector<float> qkvWeight(static_cast<std::size_t>(3 * h) * static_cast<std::size_t>(h));
    std::vector<float> qkvBias(static_cast<std::size_t>(3 * h));
    impl->layers.reserve(static_cast<std::size_t>(c.layers));
    for (int i = 0; i < c.layers; ++i) {
        const std::string p = "encoder.layer." + std::to_string(i) + ".";
        // Query, key and value are one product with three times the outputs.
        const char* parts[] = {"query", "key", "value"};
        for (std::size_t part = 0; part < 3; ++part) {
            const std::string name = prefix + p + "attention.self." + parts[part];
            const auto stride = static_cast<std::size_t>(h) * static_cast<std::size_t>(h);
            weights.copyFloats(name + ".weight", {h, h}, std::span<float>(qkvWeight).subspan(part * stride, stride));
            weights.copyFloats(name + ".bias", {h},
                               std::span<float>(qkvBias).subspan(part * static_cast<std::size_t>(h), static_cast<std::size_t>(h)));
        }
        encoder::LayerPlan layer;
        layer.queryKeyValue = pack(qkvWeight.data(), qkvBias.data(), 3 * h, h);
        layer.attentionOutput = linear(p + "attention.output.dense", h, h);
        layer.attentionNorm = norm(p + "attention.output.LayerNorm");
        layer.intermediate = linear(p + "intermediate.dense", inter, h);
        layer.output = linear(p + "output.dense", h, inter);
        layer.outputNorm = norm(p + "output.LayerNorm");
        impl->layers.push_back(layer);
    }
    plan.layers = impl->layers.data();
    plan.layerCount = c.layers;
    impl->kernels = &encoder::bestKernels();
    return std::unique_ptr<SentenceEncoder>(new SentenceEncoder(std::move(impl)));
}

std::vector<double> SentenceEncoder::embedIds(const std::vector<std::int32_t>& ids) const {
    const auto& m = *m_impl;
    const auto& c = m.config;
    const auto n = ids.size();
    if (n == 0 || n > static_cast<std::size_t>(c.maxPositions)) throw Error("Cannot encode " + std::to_string(n) + " tokens");
    for (auto id : ids)
        if (id < 0 || id >= c.vocabularySize) throw Error("Token id " + std::to_string(id) + " is outside the vocabulary");
    // Scratch space stays with the thread, so that a call allocates nothing once warm.
    thread_local std::vector<float> workspace;
    workspace.resize(encoder::workspaceFloats(m.plan, static_cast<int>(n)));
    std::vector<float> pooled(static_cast<std::size_t>(c.hiddenSize));
    m.kernels->forward(m.plan, ids.data(), static_cast<int>(n), workspace.data(), pooled.data());

    double squares = 0;
    for (float value : pooled) squares += static_cast<double>(value) * value;
    const double norm = std::sqrt(squares);
    std::vector<double> vector(pooled.size());
    for (std::size_t i = 0; i < pooled.size(); ++i) vector[i] = norm > 0 ? pooled[i] / norm : pooled[i];
    return vector;
}

std::vector<double> SentenceEncoder::embed(std::string_view text) const { return embedIds(m_impl->tokenizer->encode(text)); }

void SentenceEncoder::matrixProductsOnly(std::size_t tokens) const {
    thread_local std::vector<float> workspace;
    workspace.resize(encoder::workspaceFloats(m_impl->plan, static_cast<int>(tokens)));
    m_impl->kernels->productsOnly(m_impl->plan, static_cast<int>(tokens), workspace.data());
}

const char* SentenceEncoder::kernelName() const { return m_impl->kernels->name; }

} // namespace korrin::knowledge
