/*
 * Exercises the argument store through a fixture whose embedder counts its calls and can be told
 * to fail. The helpers run the store's coroutines to their end with runSync, so test bodies stay
 * synchronous and errors surface as ordinary exceptions. Vectors come from the hashing embedder,
 * which lets a test compute the expected embedding from the same text. Rounds and cycles go in
 * counted from 0 and appear in summaries counted from 1, with "constructor" shown as A and "devil"
 * as B.
 */
#include "engine/argument_store.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "core/text.h"
#include "knowledge/hashing_embedder.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace korrin::engine {
namespace {

using knowledge::HashingEmbedder;

// The hashing embedder, counted, and made to fail on demand to see how failures travel.
class CountingEmbedder : public knowledge::TextEmbedder {
public:
    int calls = 0;
    bool failing = false;
    asio::awaitable<knowledge::Embedding> embed(std::string text) override {
        // Counted before the failure check, so failed attempts count too. As this is a coroutine,
        // the error reaches whoever awaits it.
        ++calls;
        if (failing) throw Error("Einbettung fehlgeschlagen");
        co_return HashingEmbedder::embedText(text);
    }
    asio::awaitable<std::vector<knowledge::Embedding>> embedBatch(std::vector<std::string> texts) override {
        std::vector<knowledge::Embedding> vectors;
        // Going through embed keeps the counter and the failure switch valid for batches. The
        // vectors keep the order of the texts.
        for (auto& text : texts) vectors.push_back(co_await embed(std::move(text)));
        co_return vectors;
    }
    bool isReady() const override { return true; }
};

class ArgumentStoreTest : public ::testing::Test {
protected:
    // Must be declared before the store, because members are initialised in order of declaration
    // and the store is built from this pointer. The test keeps its share to read the counter and
    // set the failure switch.
    std::shared_ptr<CountingEmbedder> embedder = std::make_shared<CountingEmbedder>();
    ArgumentStore store{embedder};

    std::string add(const std::string& text, const std::string& agent = "constructor", int round = 0, int cycle = 0) {
        // The lambda may capture by reference because runSync returns only when the result is
        // there, while the arguments are still alive.
        return runSync<std::string>([&] { return store.addClaim(text, agent, "Quelle: " + text, round, cycle); });
    }
    bool discussed(const std::string& text, double threshold) {
        return runSync<bool>([&] { return store.isAlreadyDiscussed(text, threshold); });
    }
};

TEST(CosineSimilarity, Cases) {
    // The guard in the denominator turns 0/0 into 0 / 1e-8 for a zero vector, so the result is 0
    // and not NaN.
    EXPECT_EQ(cosineSimilarity({0, 0, 0}, {1, 2, 3}), 0);
    EXPECT_EQ(cosineSimilarity({1, 0}, {0, 1}), 0);
    EXPECT_EQ(cosineSimilarity({3, 4}, {3, 4}), 25 / (5.0 * 5.0 + 1e-8)); // the guard is added to the product
    EXPECT_LT(cosineSimilarity({1, 1}, {1, 1}), 1.0);
    EXPECT_EQ(cosineSimilarity({1, 0}, {1, 0, 5}), 1 / (1.0 * 1.0 + 1e-8)); // over the length of a
    // The order of arguments matters: a shorter first vector ignores the surplus of the second,
    // but a longer first one gives NaN.
    EXPECT_TRUE(std::isnan(cosineSimilarity({1, 0, 5}, {1, 0})));
}

TEST_F(ArgumentStoreTest, FirstClaimIsNeverADuplicateAndEmbedsNothing) {
    // A threshold of 0.0 would be met by a similarity of 0, so false here shows that an empty
    // store answers without comparing, and without an embedding call.
    EXPECT_FALSE(discussed("Die Datenbank braucht Sharding.", 0.0));
    EXPECT_EQ(embedder->calls, 0);
    add("Die Datenbank braucht Sharding.");
    EXPECT_EQ(embedder->calls, 1);
    EXPECT_TRUE(discussed("die DATENBANK braucht sharding!", 0.82));
    EXPECT_EQ(embedder->calls, 2);
}

TEST_F(ArgumentStoreTest, BestSimilarityAtTheThresholdIsADuplicate) {
    add("Caching senkt die Latenz der Datenbank", "constructor", 0, 0);
    add("Replikation erhöht die Verfügbarkeit", "devil", 1, 2);
    const std::string candidate = "Caching senkt die Latenz";
    const auto vector = HashingEmbedder::embedText(candidate);
    double best = 0;
    // Recomputes the best match over all claims, whatever their agent, round or cycle, with the
    // same function and argument order, so that the threshold can be hit to the bit.
    for (const auto& claim : store.getAllClaims()) best = std::max(best, cosineSimilarity(vector, claim->embedding));
    ASSERT_GT(best, 0.5);
    EXPECT_TRUE(discussed(candidate, best));
    // nextafter gives the smallest double above best. Together with the line before, it pins the
    // comparison as "at least the threshold".
    EXPECT_FALSE(discussed(candidate, std::nextafter(best, 2.0)));
    // Texts without tokens have the zero vector: similarity 0, which meets only a threshold of 0.
    EXPECT_FALSE(discussed("ab cd", 0.01));
    EXPECT_TRUE(discussed("ab cd", 0.0));
}

TEST_F(ArgumentStoreTest, AddClaimRecordsEverything) {
    // Clock readings before and after the call bracket the timestamp.
    const auto before = nowMs();
    const std::string id = add("Sharding nach Kundennummer verteilt die Last", "devil", 3, 1);
    // The leading 4 in the third group and 8, 9, a or b in the fourth mark a random (version 4)
    // UUID.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    ASSERT_EQ(store.count(), 1u);
    const auto claim = store.getAllClaims()[0];
    EXPECT_EQ(claim->id, id);
    EXPECT_EQ(claim->text, "Sharding nach Kundennummer verteilt die Last");
    EXPECT_EQ(claim->agent, "devil");
    EXPECT_EQ(claim->sourceTurn, "Quelle: Sharding nach Kundennummer verteilt die Last");
    EXPECT_EQ(claim->round, 3);
    EXPECT_EQ(claim->cycle, 1);
    EXPECT_EQ(claim->embedding, HashingEmbedder::embedText(claim->text));
    EXPECT_GE(claim->timestamp, before);
    EXPECT_LE(claim->timestamp, nowMs());

    const auto stored = store.sessionClaims();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, id);
    EXPECT_EQ(stored[0].embedding, claim->embedding);
    EXPECT_EQ(stored[0].timestamp, claim->timestamp);
}

TEST_F(ArgumentStoreTest, ClaimsByCycle) {
    add("eins aus Zyklus null", "constructor", 0, 0);
    add("zwei aus Zyklus zwei", "devil", 0, 2);
    add("drei aus Zyklus null", "devil", 1, 0);
    const auto byCycle = store.getClaimsByCycle();
    // Cycle 1 has no claims and therefore no key; the keys come in ascending order. Asking for its
    // embeddings later gives an empty list, not an error.
    ASSERT_EQ(byCycle.size(), 2u);
    EXPECT_EQ(byCycle.begin()->first, 0);
    EXPECT_EQ(std::next(byCycle.begin())->first, 2);
    EXPECT_EQ(byCycle.at(0).size(), 2u);
    EXPECT_EQ(byCycle.at(0)[1]->text, "drei aus Zyklus null");

    const auto vectors = store.getEmbeddingsByCycle(0);
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0], HashingEmbedder::embedText("eins aus Zyklus null"));
    EXPECT_EQ(vectors[1], HashingEmbedder::embedText("drei aus Zyklus null"));
    EXPECT_TRUE(store.getEmbeddingsByCycle(1).empty());
    // The list is a copy; the records are shared.
    auto all = store.getAllClaims();
    all.clear();
    EXPECT_EQ(store.count(), 3u);
    EXPECT_EQ(store.getAllClaims()[0].get(), byCycle.at(0)[0].get());
}

TEST_F(ArgumentStoreTest, SummaryOfAnEmptyStore) {
    EXPECT_EQ(store.getContextSummary(0), "Noch keine Argumente diskutiert.");
    EXPECT_EQ(store.getContextSummary(3), "Noch keine Argumente diskutiert.");
}

TEST_F(ArgumentStoreTest, SummaryLinesAndWindows) {
    // Agents alternate and i / 2 gives two claims per round, so the eight claims fill rounds 0 to
    // 3.
    for (int i = 0; i < 8; ++i) add("Zyklus null Aussage " + std::to_string(i), i % 2 ? "devil" : "constructor", i / 2, 0);
    add("Zyklus eins Aussage", "devil", 0, 1);
    for (int i = 0; i < 20; ++i) add("Zyklus zwei Aussage " + std::to_string(i), "constructor", i, 2);

    // Claims of later cycles stay out of the summary, although the store already holds them.
    EXPECT_EQ(store.getContextSummary(0), "[A, R1]: Zyklus null Aussage 0\n[B, R1]: Zyklus null Aussage 1\n"
                                          "[A, R2]: Zyklus null Aussage 2\n[B, R2]: Zyklus null Aussage 3\n"
                                          "[A, R3]: Zyklus null Aussage 4\n[B, R3]: Zyklus null Aussage 5\n"
                                          "[A, R4]: Zyklus null Aussage 6\n[B, R4]: Zyklus null Aussage 7");

    std::string expected;
    // The default windows take the last 15 of the 20 current claims, 5 to 19, and then the last 5
    // of the 9 earlier ones: four from cycle 0 and the one from cycle 1. Inside each window the
    // order stays oldest first.
    for (int i = 5; i < 20; ++i) expected += "[A, R" + std::to_string(i + 1) + "]: Zyklus zwei Aussage " + std::to_string(i) + "\n";
    expected += "[Zyklus 1, A]: Zyklus null Aussage 4\n[Zyklus 1, B]: Zyklus null Aussage 5\n"
                "[Zyklus 1, A]: Zyklus null Aussage 6\n[Zyklus 1, B]: Zyklus null Aussage 7\n"
                "[Zyklus 2, B]: Zyklus eins Aussage";
    EXPECT_EQ(store.getContextSummary(2), expected);
}

TEST_F(ArgumentStoreTest, SummaryCutsTextsInUtf16Units) {
    // 199 units, then an emoji across the 200th and 201st.
    const std::string current = std::string(199, 'a') + "😀" + "Rest";
    add(current, "constructor", 0, 1);
    const std::string earlier = std::string(149, 'b') + "😀" + "Rest";
    add(earlier, "devil", 0, 0);
    // Current texts are cut at 200 units and earlier ones at 150. Both cuts split the emoji, and
    // the half that is kept becomes U+FFFD.
    EXPECT_EQ(store.getContextSummary(1), "[A, R1]: " + std::string(199, 'a') + "\xEF\xBF\xBD\n" +
                                              "[Zyklus 1, B]: " + std::string(149, 'b') + "\xEF\xBF\xBD");
}

TEST_F(ArgumentStoreTest, BudgetDropsTheNewestLines) {
    for (int i = 0; i < 4; ++i) add("Aktuell " + std::to_string(i) + std::string(40, 'x'), "constructor", i, 1);
    for (int i = 0; i < 4; ++i) add("Frueher " + std::to_string(i) + std::string(40, 'y'), "devil", i, 0);
    // Each current line has 9 + 49 = 58 units, each earlier line 15 + 49 = 64.
    const std::string current0 = "[A, R1]: Aktuell 0" + std::string(40, 'x');
    const std::string current1 = "[A, R2]: Aktuell 1" + std::string(40, 'x');
    const std::string earlier0 = "[Zyklus 1, B]: Frueher 0" + std::string(40, 'y');
    const std::string earlier1 = "[Zyklus 1, B]: Frueher 1" + std::string(40, 'y');
    // The budgets below rest on these lengths. Line breaks are not counted and a total equal to
    // the budget still fits: 58 + 58 + 64 + 64 = 244.
    ASSERT_EQ(utf16Length(current0), 58u);
    ASSERT_EQ(utf16Length(earlier0), 64u);
    // 0.7 × 170 = 119 holds two current lines (116); an earlier line would make 180 > 170.
    EXPECT_EQ(store.getContextSummary(1, 15, 5, 170), current0 + "\n" + current1);
    // 0.7 × 244 = 170.8 still holds two current lines; then 180 and 244 fit, 308 does not.
    EXPECT_EQ(store.getContextSummary(1, 15, 5, 244), current0 + "\n" + current1 + "\n" + earlier0 + "\n" + earlier1);
    // No line fits into 10 units, so the text for an empty store appears although eight claims
    // exist.
    EXPECT_EQ(store.getContextSummary(1, 15, 5, 10), "Noch keine Argumente diskutiert.");
}

TEST_F(ArgumentStoreTest, EmbedderFailuresReachTheCaller) {
    // One stored claim is needed first: on an empty store the duplicate check embeds nothing and
    // could not fail.
    add("Eine erste Aussage zum Problem");
    embedder->failing = true;
    EXPECT_KORRIN_ERROR(add("noch eine Aussage"), "Einbettung fehlgeschlagen");
    EXPECT_KORRIN_ERROR(discussed("noch eine Aussage", 0.8), "Einbettung fehlgeschlagen");
    EXPECT_KORRIN_ERROR(runSync<std::vector<double>>([&] { return store.embedText("Problemtext"); }),
                        "Einbettung fehlgeschlagen");
    // A claim whose embedding failed leaves no record behind.
    EXPECT_EQ(store.count(), 1u);
    embedder->failing = false;
    EXPECT_EQ(runSync<std::vector<double>>([&] { return store.embedText("Problemtext"); }),
              HashingEmbedder::embedText("Problemtext"));
}

} // namespace
} // namespace korrin::engine
