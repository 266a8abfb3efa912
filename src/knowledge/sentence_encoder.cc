/*
 * Turns text into a unit-length vector with a BERT-style encoder read from a model folder. load()
 * reads the configuration, tokenizer and weights, then builds a forward plan of raw pointers into
 * the mapped file, the copied tensors and the packed buffer, all of which Impl owns and must keep
 * unchanged while the plan is used. embed() tokenizes the text and hands the ids to embedIds(),
 * which checks them, runs the chosen kernel's forward pass over the plan and normalizes the
 * result. After loading, calls only read the shared state and keep their scratch space per thread.
 */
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

// A file that cannot be opened, broken JSON and a top-level value other than an object all end in
// an Error that names the file, so callers can look up keys straight away.
Json readJsonFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("Cannot read " + file.string());
    std::stringstream text;
    text << in.rdbuf();
    auto json = tryParseJson(text.str());
    if (!json || !json->is_object()) throw Error(file.string() + " is not a JSON object");
    return *json;
}

// Accepts whole numbers from 1 to the largest int. Zero is refused as well, which is what makes
// the later division by the head count and the table sizes valid; 2147483648 is refused because
// the cast to int could not hold it.
int requireInt(const Json& config, const char* key, const std::filesystem::path& file) {
    if (!config.contains(key) || !config[key].is_number_integer() || config[key].get<std::int64_t>() <= 0 ||
        config[key].get<std::int64_t>() > std::numeric_limits<int>::max())
        throw Error(file.string() + " has no usable \"" + key + "\"");
    return static_cast<int>(config[key].get<std::int64_t>());
}

// config.json: the encoder's architecture. Throws Error naming the file and the field.
EncoderConfig readEncoderConfig(const std::filesystem::path& configFile) {
    EncoderConfig c;
    Json config = readJsonFile(configFile);
    c.hiddenSize = requireInt(config, "hidden_size", configFile);
    c.layers = requireInt(config, "num_hidden_layers", configFile);
    c.heads = requireInt(config, "num_attention_heads", configFile);
    c.intermediateSize = requireInt(config, "intermediate_size", configFile);
    c.maxPositions = requireInt(config, "max_position_embeddings", configFile);
    c.vocabularySize = requireInt(config, "vocab_size", configFile);
    // Optional: without a numeric value, the default of EncoderConfig stays.
    if (config.contains("layer_norm_eps") && config["layer_norm_eps"].is_number())
        c.layerNormEps = config["layer_norm_eps"].get<double>();
    // Each head works on an equal slice of the hidden vector: 384 with 12 heads gives 32 per head,
    // while 384 with 10 leaves 4 over and is refused.
    if (c.hiddenSize % c.heads != 0) throw Error(configFile.string() + ": hidden_size is not a multiple of the heads");
    // A configuration that does not name an activation is accepted and treated as GELU.
    if (config.contains("hidden_act") && config["hidden_act"] != "gelu")
        throw Error(configFile.string() + ": only the GELU activation is supported");
    return c;
}

// vocab.txt, cut at tokenizer_config.json's maximum input length, which is never beyond the
// position embeddings.
std::unique_ptr<WordpieceTokenizer> loadTokenizer(const std::filesystem::path& folder, const EncoderConfig& c) {
    // The position table has one row per position, so this is the upper limit, and the tokenizer's
    // own setting can only lower it.
    std::size_t maxLength = static_cast<std::size_t>(c.maxPositions);
    const auto tokenizerFile = folder / "tokenizer_config.json";
    if (std::filesystem::exists(tokenizerFile)) {
        Json tokenizerConfig = readJsonFile(tokenizerFile);
        if (tokenizerConfig.contains("model_max_length") && tokenizerConfig["model_max_length"].is_number_integer()) {
            auto length = tokenizerConfig["model_max_length"].get<std::int64_t>();
            // With 512 positions, a setting of 256 gives 256, and 1024 leaves 512. The length >= 2
            // test comes first so that a negative number never reaches the unsigned cast. A
            // missing file or a value that is not an integer also leaves the limit alone.
            if (length >= 2 && static_cast<std::size_t>(length) < maxLength) maxLength = static_cast<std::size_t>(length);
        }
    }
    auto tokenizer = std::make_unique<WordpieceTokenizer>(folder / "vocab.txt", maxLength);
    // A larger vocabulary could produce ids beyond the last row of the word embedding table. A
    // smaller one is fine, since the extra rows are just not used.
    if (tokenizer->vocabularySize() > static_cast<std::size_t>(c.vocabularySize))
        throw Error("vocab.txt has more pieces than the model's vocab_size");
    return tokenizer;
}

} // namespace

// Owns everything the forward plan points to. The plan holds bare pointers, so the mapped file,
// the copies, the packed buffer and the layer list have to live as long as it does and must not be
// refilled after loading.
struct SentenceEncoder::Impl {
    EncoderConfig config;
    std::unique_ptr<WordpieceTokenizer> tokenizer;
    // The embedding tables and norms are read in place from the mapped file; tensors it does not
    // keep aligned are copied once.
    std::unique_ptr<SafetensorsFile> weights;
    // Checkpoints name their tensors with or without the "bert." prefix.
    std::string prefix;
    // Growing the outer vector moves the inner ones but leaves their heap buffers in place, so
    // pointers handed out earlier stay valid. The inner vectors must not be resized.
    std::vector<std::vector<float>> copies;
    // The linear layers, packed once for the kernels, one after the other.
    encoder::AlignedFloats packed;
    // The next free place in `packed`; pack() moves it forward, and it has a use only during
    // packLayers().
    float* nextPacked = nullptr;
    // plan.layers points at this vector's storage, so nothing may be added once packLayers() has
    // finished.
    std::vector<encoder::LayerPlan> layers;
    encoder::ForwardPlan plan;
    const encoder::KernelVariant* kernels = nullptr;

    void openWeights(const std::filesystem::path& file);
    void planEmbeddings();
    void packLayers();

private:
    const float* tensor(const std::string& name, std::vector<std::int64_t> shape);
    encoder::NormWeights norm(const std::string& name);
    encoder::PackedLinear pack(const float* weight, const float* bias, int out, int in);
    encoder::PackedLinear linear(const std::string& name, int out, int in);
};

void SentenceEncoder::Impl::openWeights(const std::filesystem::path& file) {
    weights = std::make_unique<SafetensorsFile>(file);
    // Decided by one tensor that the encoder needs in any case. If neither form is in the file,
    // the first lookup with the prefix throws and names the tensor.
    prefix = weights->contains("embeddings.word_embeddings.weight") ? "" : "bert.";
}

// The tensor in place in the mapped file, or a copy kept with the encoder.
const float* SentenceEncoder::Impl::tensor(const std::string& name, std::vector<std::int64_t> shape) {
    auto view = weights->floatView(prefix + name, shape);
    // Empty means not aligned here: the dimensions asked for are all at least 1, so a tensor that
    // matches its shape has data.
    if (!view.empty()) return view.data();
    copies.push_back(weights->floats(prefix + name, shape));
    return copies.back().data();
}

encoder::NormWeights SentenceEncoder::Impl::norm(const std::string& name) {
    const int h = config.hiddenSize;
    return encoder::NormWeights{tensor(name + ".weight", {h}), tensor(name + ".bias", {h})};
}

void SentenceEncoder::Impl::planEmbeddings() {
    const int h = config.hiddenSize;
    plan.hidden = h;
    plan.heads = config.heads;
    plan.intermediate = config.intermediateSize;
    plan.layerNormEps = static_cast<float>(config.layerNormEps);
    plan.wordEmbeddings = tensor("embeddings.word_embeddings.weight", {config.vocabularySize, h});
    plan.positionEmbeddings = tensor("embeddings.position_embeddings.weight", {config.maxPositions, h});
    // The number of token types is not in the configuration read here, so it comes from the tensor
    // itself. Only the row width and the presence of at least one row are checked, and the file's
    // own shape is then passed on.
    const auto& types = weights->tensor(prefix + "embeddings.token_type_embeddings.weight");
    if (types.shape.size() != 2 || types.shape[1] != h || types.shape[0] < 1)
        throw Error("Tensor \"embeddings.token_type_embeddings.weight\" has a bad shape");
    // A single sentence is all of token type 0.
    plan.tokenTypeEmbeddings = tensor("embeddings.token_type_embeddings.weight", types.shape);
    plan.embeddingNorm = norm("embeddings.LayerNorm");
}

// Packs one layer at the cursor and moves on by exactly the size packedFloats() gives for it. The
// calls have to add up to what packLayers() allocated, or the cursor would run past the buffer.
encoder::PackedLinear SentenceEncoder::Impl::pack(const float* weight, const float* bias, int out, int in) {
    auto layer = encoder::packLinear(weight, bias, out, in, nextPacked);
    nextPacked += encoder::packedFloats(out, in);
    return layer;
}

// A linear layer of the checkpoint, packed; a weight the file does not keep aligned is copied for
// the packing only.
encoder::PackedLinear SentenceEncoder::Impl::linear(const std::string& name, int out, int in) {
    // The weight may come from a local copy, as its packed form replaces it. The bias goes through
    // tensor(), so it stays available as long as the encoder does.
    auto weight = weights->floatView(prefix + name + ".weight", {out, in});
    std::vector<float> copy;
    if (weight.empty()) {
        copy = weights->floats(prefix + name + ".weight", {out, in});
        weight = copy;
    }
    return pack(weight.data(), tensor(name + ".bias", {out}), out, in);
}

// Every linear layer is packed once here, so that no call repacks a weight.
void SentenceEncoder::Impl::packLayers() {
    const int h = config.hiddenSize, inter = config.intermediateSize;
    // One term for each pack() call of a layer: the joined query, key and value, the attention
    // output, the intermediate layer and the output layer. A further packed layer needs its own
    // term here.
    const std::size_t perLayer = encoder::packedFloats(3 * h, h) + encoder::packedFloats(h, h) +
                                 encoder::packedFloats(inter, h) + encoder::packedFloats(h, inter);
    packed = encoder::allocateFloats(perLayer * static_cast<std::size_t>(config.layers));
    nextPacked = packed.get();
    // Scratch for the joined matrix, refilled for each layer: 3 * h output rows of h inputs each,
    // with the query rows first, then key, then value.
    std::vector<float> qkvWeight(static_cast<std::size_t>(3 * h) * static_cast<std::size_t>(h));
    std::vector<float> qkvBias(static_cast<std::size_t>(3 * h));
    layers.reserve(static_cast<std::size_t>(config.layers));
    for (int i = 0; i < config.layers; ++i) {
        const std::string p = "encoder.layer." + std::to_string(i) + ".";
        // Query, key and value are one product with three times the outputs.
        const char* parts[] = {"query", "key", "value"};
        for (std::size_t part = 0; part < 3; ++part) {
            const std::string name = prefix + p + "attention.self." + parts[part];
            // One part is h * h weights. With h = 4 the parts start at 0, 16 and 32 in the weights
            // and at 0, 4 and 8 in the biases. These names already carry the prefix because
            // copyFloats() is called on the file directly, while linear() and norm() add it
            // themselves.
            const auto stride = static_cast<std::size_t>(h) * static_cast<std::size_t>(h);
            weights->copyFloats(name + ".weight", {h, h}, std::span<float>(qkvWeight).subspan(part * stride, stride));
            weights->copyFloats(name + ".bias", {h},
                                std::span<float>(qkvBias).subspan(part * static_cast<std::size_t>(h), static_cast<std::size_t>(h)));
        }
        encoder::LayerPlan layer;
        layer.queryKeyValue = pack(qkvWeight.data(), qkvBias.data(), 3 * h, h);
        layer.attentionOutput = linear(p + "attention.output.dense", h, h);
        layer.attentionNorm = norm(p + "attention.output.LayerNorm");
        layer.intermediate = linear(p + "intermediate.dense", inter, h);
        layer.output = linear(p + "output.dense", h, inter);
        layer.outputNorm = norm(p + "output.LayerNorm");
        layers.push_back(layer);
    }
    // Taken after the loop, when the vector has its final size and its storage no longer moves.
    plan.layers = layers.data();
    plan.layerCount = config.layers;
}

SentenceEncoder::SentenceEncoder(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
SentenceEncoder::~SentenceEncoder() = default;

const EncoderConfig& SentenceEncoder::config() const { return m_impl->config; }
const WordpieceTokenizer& SentenceEncoder::tokenizer() const { return *m_impl->tokenizer; }

// The order matters: the configuration gives the sizes that the tokenizer and the plan are checked
// against, and openWeights() settles the tensor prefix before any tensor is looked up. A failure
// in any step throws, so a half-loaded encoder is never returned.
std::unique_ptr<SentenceEncoder> SentenceEncoder::load(const std::filesystem::path& folder) {
    auto impl = std::make_unique<Impl>();
    impl->config = readEncoderConfig(folder / "config.json");
    impl->tokenizer = loadTokenizer(folder, impl->config);
    impl->openWeights(folder / "model.safetensors");
    impl->planEmbeddings();
    impl->packLayers();
    impl->kernels = &encoder::bestKernels();
    return std::unique_ptr<SentenceEncoder>(new SentenceEncoder(std::move(impl)));
}

std::vector<double> SentenceEncoder::embedIds(const std::vector<std::int32_t>& ids) const {
    const auto& m = *m_impl;
    const auto& c = m.config;
    const auto n = ids.size();
    // Every token takes a row of the position table, so there can be no more tokens than rows; an
    // empty input is refused too.
    if (n == 0 || n > static_cast<std::size_t>(c.maxPositions)) throw Error("Cannot encode " + std::to_string(n) + " tokens");
    // The ids serve as row numbers in the word embedding table, so each is checked before the
    // kernel gets the raw pointer.
    for (auto id : ids)
        if (id < 0 || id >= c.vocabularySize) throw Error("Token id " + std::to_string(id) + " is outside the vocabulary");
    // Scratch space stays with the thread, so that a call allocates nothing once warm.
    thread_local std::vector<float> workspace;
    // The size depends on the token count and the plan, so it is set for each call. Threads
    // encoding at the same time each have their own buffer.
    workspace.resize(encoder::workspaceFloats(m.plan, static_cast<int>(n)));
    std::vector<float> pooled(static_cast<std::size_t>(c.hiddenSize));
    m.kernels->forward(m.plan, ids.data(), static_cast<int>(n), workspace.data(), pooled.data());

    // Scales the vector to length 1, so that a dot product of two results is their cosine
    // similarity. For (3, 4) the squares add up to 25, the norm is 5 and the result is (0.6, 0.8).
    // The sum is kept in double to limit rounding over many terms.
    double squares = 0;
    for (float value : pooled) squares += static_cast<double>(value) * value;
    const double norm = std::sqrt(squares);
    std::vector<double> vector(pooled.size());
    // An all-zero vector has no direction and is returned as it is, which avoids dividing by zero.
    for (std::size_t i = 0; i < pooled.size(); ++i) vector[i] = norm > 0 ? pooled[i] / norm : pooled[i];
    return vector;
}

// Text takes the same path as ready-made ids, including the checks on count and range.
std::vector<double> SentenceEncoder::embed(std::string_view text) const { return embedIds(m_impl->tokenizer->encode(text)); }

// Runs the kernel's productsOnly() over the loaded plan with a workspace sized as for a full pass
// of that many tokens. It takes no ids and returns nothing, and its buffer is separate from the
// one in embedIds().
void SentenceEncoder::matrixProductsOnly(std::size_t tokens) const {
    thread_local std::vector<float> workspace;
    workspace.resize(encoder::workspaceFloats(m_impl->plan, static_cast<int>(tokens)));
    m_impl->kernels->productsOnly(m_impl->plan, static_cast<int>(tokens), workspace.data());
}

const char* SentenceEncoder::kernelName() const { return m_impl->kernels->name; }

} // namespace korrin::knowledge
