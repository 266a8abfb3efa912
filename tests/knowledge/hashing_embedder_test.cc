/*
 * Pins down how a text becomes a 256-component vector: it is lower-cased, split into runs of ASCII
 * characters, and each run of three or more adds one to the component its hash selects. The counts
 * are then divided by their Euclidean norm plus 1e-8. The tests compare doubles exactly, so a
 * change to the hash, the splitting or the order of the arithmetic shows up here.
 */
#include "knowledge/hashing_embedder.h"

#include "core/engine_loop.h"

#include <gtest/gtest.h>

#include <cmath>

namespace korrin::knowledge {
namespace {

TEST(HashingEmbedder, WorkedExample) {
    const Embedding vector = HashingEmbedder::embedText("Die Datenbank muss skalieren; die Datenbank!");
    ASSERT_EQ(vector.size(), 256u);
    // Counts are 2 for "die" and "datenbank", 1 for "muss" and "skalieren": 4 + 4 + 1 + 1 = 10.
    const double norm = std::sqrt(10.0) + 1e-8;
    for (std::size_t i = 0; i < vector.size(); ++i) {
        double expected = 0;
        // The component is the hash modulo 256: 680220633 gives 217 for "datenbank", 193404653
        // gives 237 for "die".
        if (i == 217 || i == 237) expected = 2 / norm;
        if (i == 101 || i == 157) expected = 1 / norm;
        EXPECT_EQ(vector[i], expected) << "component " << i;
    }
    EXPECT_NEAR(vector[217], 0.632456, 1e-6);
    EXPECT_NEAR(vector[101], 0.316228, 1e-6);
}

TEST(HashingEmbedder, Hashes) {
    struct Case {
        const char* piece;
        std::uint32_t hash;
    };
    for (const auto& c : {Case{"die", 193404653u}, Case{"datenbank", 680220633u}, Case{"muss", 2087717789u},
                          Case{"skalieren", 3908745317u}, Case{"sung", 2088317610u}}) {
        EXPECT_EQ(HashingEmbedder::hash(c.piece), c.hash) << c.piece;
        EXPECT_EQ(HashingEmbedder::hash(c.piece) % 256, HashingEmbedder::hash(c.piece) & 0xFF);
    }
}

TEST(HashingEmbedder, LettersOutsideAsciiSeparate) {
    const Embedding vector = HashingEmbedder::embedText("Lösung für Größe");
    // Only "sung" is long enough to count; "l", "f", "r", "gr" and "e" are dropped. Its hash
    // 2088317610 modulo 256 is 170.
    for (std::size_t i = 0; i < vector.size(); ++i) EXPECT_EQ(vector[i], i == 170 ? 1 / (1 + 1e-8) : 0.0) << i;
    // The 1e-8 in the divisor keeps even a single-token vector just below unit length.
    EXPECT_LT(vector[170], 1.0);
    EXPECT_EQ(HashingEmbedder::embedText("Lösung"), HashingEmbedder::embedText("sung"));
}

TEST(HashingEmbedder, SameVectorCases) {
    struct Case {
        const char* a;
        const char* b;
    };
    const Case cases[] = {
        {"DIE DATENBANK", "die datenbank"},
        {"Lösung", "sung"},
        // Lower-casing comes before splitting: the Kelvin sign becomes an ASCII "k".
        {"\u212Aelvin", "kelvin"},
        {"snake_case_word", "SNAKE_CASE_WORD"},
        {"a--b--abc", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(HashingEmbedder::embedText(c.a), HashingEmbedder::embedText(c.b)) << c.a;
}

TEST(HashingEmbedder, TextsWithoutTokensGiveZeros) {
    for (const char* text : {"", "ab cd", "äöü ßß", "12 ab", "\xff\xfe"})
        EXPECT_EQ(HashingEmbedder::embedText(text), Embedding(256, 0.0)) << text;
}

TEST(HashingEmbedder, AsynchronousInterface) {
    HashingEmbedder embedder;
    EXPECT_TRUE(embedder.isReady());
    // The empty text in the middle must still get a vector, so results stay aligned with their
    // inputs.
    auto vectors = runSync<std::vector<Embedding>>([&] { return embedder.embedBatch({"eins zwei drei", "", "vier"}); });
    ASSERT_EQ(vectors.size(), 3u);
    EXPECT_EQ(vectors[0], HashingEmbedder::embedText("eins zwei drei"));
    EXPECT_EQ(vectors[1], Embedding(256, 0.0));
    EXPECT_EQ(vectors[2], HashingEmbedder::embedText("vier"));
    EXPECT_EQ(runSync<Embedding>([&] { return embedder.embed("vier"); }), vectors[2]);
}

} // namespace
} // namespace korrin::knowledge
