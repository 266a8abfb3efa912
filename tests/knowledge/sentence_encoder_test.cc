// The sentence encoder against a small model of the same architecture whose expected vectors were
// computed by an independent implementation (tests/support/make_encoder_fixture.py).
#include "knowledge/sentence_encoder.h"

#include "core/error.h"
#include "core/json.h"
#include "knowledge/encoder_kernels.h"
#include "knowledge/safetensors.h"
#include "knowledge/wordpiece_tokenizer.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::knowledge {
namespace {

// The encoder is loaded from the fixture folder, and its token ids and vectors are compared with
// the entries of expected.json, once for each kernel build that can run here. The tokenizer is
// also tested alone on the fixture's vocabulary, first its splitting into words and then the ids
// with their truncation. The last test damages copies of the model files in a temporary folder and
// expects load to throw.
const std::filesystem::path kFixture = KORRIN_ENCODER_FIXTURE;

Json expectedCases() { return parseJson(test::readFile(kFixture / "expected.json")); }

// Both builds of the forward pass (the one for every CPU and the AVX2 one) give the reference's
// vectors; the fixture's sizes leave remainders in every loop of the kernels.
TEST(SentenceEncoder, MatchesTheReferenceImplementation) {
    std::vector<std::string> variants = {"generic"};
    // Without AVX2 kernels the pointer is null, and the test covers the generic build alone.
    if (encoder::avx2Kernels()) variants.push_back("avx2");
    for (const auto& variant : variants) {
        // Must be set before load, which picks the kernels. "generic" forces that build; with the
        // variable cleared, load chooses by itself and has to arrive at AVX2, as the kernelName
        // check confirms.
        test::ScopedEnv kernels("KORRIN_ENCODER_KERNELS", variant == "generic" ? std::optional<std::string>("generic") : std::nullopt);
        auto encoder = SentenceEncoder::load(kFixture);
        EXPECT_EQ(encoder->kernelName(), variant);
        for (const auto& c : expectedCases()) {
            const auto text = c["text"].get<std::string>();
            EXPECT_EQ(encoder->tokenizer().encode(text), c["ids"].get<std::vector<std::int32_t>>()) << text;
            auto vector = encoder->embed(text);
            auto expected = c["vector"].get<std::vector<double>>();
            // An assertion and not an expectation, because the loop below indexes both vectors by
            // the size of the first.
            ASSERT_EQ(vector.size(), expected.size()) << text;
            ASSERT_EQ(vector.size(), static_cast<std::size_t>(encoder->config().hiddenSize));
            double squares = 0;
            for (std::size_t i = 0; i < vector.size(); ++i) {
                EXPECT_NEAR(vector[i], expected[i], 1e-5) << variant << ": " << text << " [" << i << "]";
                squares += vector[i] * vector[i];
            }
            EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-6) << text;
        }
    }
}

TEST(WordpieceTokenizer, TrickyText) {
    // The 24 is the maximum number of ids, with [CLS] and [SEP] counted in.
    WordpieceTokenizer tokenizer(kFixture / "vocab.txt", 24);
    struct Case { const char* name; std::string text; std::vector<std::string> tokens; };
    // The umlaut in "Größe" decomposes into o and a mark that is dropped, while ß has no such
    // decomposition. In the row with controls, U+0007 and U+200B vanish and join their neighbours,
    // but the no-break space U+00A0 separates words.
    const Case cases[] = {
        {"accents are stripped after lower-casing", "Café NAÏVE", {"cafe", "naive"}},
        {"sharp s stays, umlauts lose their dots", "Größe", {"große"}},
        {"punctuation stands alone", "a,b!?", {"a", ",", "b", "!", "?"}},
        {"CJK characters are words", "数据库abc", {"数", "据", "库", "abc"}},
        {"controls vanish, white space splits", "x\u0007y\u00A0z\u200Bw", {"xy", "zw"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.basicTokens(c.text), c.tokens) << c.name;

    auto ids = [&](std::string_view text) { return tokenizer.encode(text); };
    // These ids are the tokens' places in the fixture's vocab.txt, counted from 0, and change with
    // that file.
    const auto unk = 1, cls = 2, sep = 3;
    // A word that no pieces cover, and a word of 300 characters, are each one [UNK].
    EXPECT_EQ(ids("qqqq€"), (std::vector<std::int32_t>{cls, unk, sep}));
    EXPECT_EQ(ids(std::string(300, 'a')), (std::vector<std::int32_t>{cls, unk, sep}));
    // Truncation keeps [CLS] and [SEP] inside the maximum length.
    auto longText = ids("a b c d e f g h i j k l m n o p q r s t u v w x y z a b c");
    // The 29 single letters and the two special tokens would make 31 ids, so only the first 22
    // letters fit.
    EXPECT_EQ(longText.size(), 24u);
    EXPECT_EQ(longText.front(), cls);
    EXPECT_EQ(longText.back(), sep);
}

TEST(SentenceEncoder, BrokenModelFilesAreClearErrors) {
    test::TempHome home;
    auto copy = [&](const std::string& name) {
        std::filesystem::copy_file(kFixture / name, home.path() / name);
    };
    for (auto name : {"config.json", "tokenizer_config.json", "vocab.txt"}) copy(name);
    EXPECT_THROW(SentenceEncoder::load(home.path()), Error); // no weights
    auto weights = test::readFile(kFixture / "model.safetensors");
    // The front half still holds a readable header, but tensors it describes now end beyond the
    // file. This has to be found from the offsets before any data is read.
    test::writeFile(home.path() / "model.safetensors", weights.substr(0, weights.size() / 2));
    // Written out instead of EXPECT_THROW because the message is checked as well.
    try {
        SentenceEncoder::load(home.path());
        FAIL() << "a cut weights file must not load";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("lies outside the file"), std::string::npos) << e.message();
    }
    // The first eight bytes of a safetensors file give the header's length, here 2^64 - 1. Adding
    // the 8 bytes of the length field in 64 bits would wrap round to 7 and look like a small,
    // valid offset.
    test::writeFile(home.path() / "model.safetensors", std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8) + "{}");
    EXPECT_THROW(SentenceEncoder::load(home.path()), Error);
    test::writeFile(home.path() / "config.json", "{\"hidden_size\": 16}");
    EXPECT_THROW(SentenceEncoder::load(home.path()), Error);
}

} // namespace
} // namespace korrin::knowledge
