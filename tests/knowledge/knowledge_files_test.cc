/*
 * Pins down how claim files and session indexes are written and read back, byte for byte on the
 * way out and value for value on the way in. The layout tests write values, compare the text with
 * a literal, then feed the same literal to the reader. The claim reader is also checked against a
 * reference parser, on hand-picked texts and on randomly damaged ones, so both must accept, reject
 * and decode alike. Further tests cover 64-byte alignment of vectors, the arena that claim blocks
 * can be read into, and which session ids are accepted.
 */
#include "knowledge/knowledge_files.h"
#include "support/reference_claims.h"

#include "core/json.h"
#include "session/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

namespace korrin::knowledge {
namespace {

// The values cover the writer's special cases: quotes and a line break that need escaping, an
// umlaut that stays as it is, a whole number, fractions, and 1e-7, which is written with an
// exponent. Tests change single fields on a copy, so a new value here also changes the literal in
// ClaimFileLayout.
KnowledgeClaim sampleClaim() {
    KnowledgeClaim claim;
    claim.id = "c1";
    claim.text = "Ein \"zitierter\" Satz mit Umlaut ä und\nZeilenumbruch";
    claim.agent = "constructor";
    claim.sessionId = "s-1";
    claim.sessionProblem = "Wie skaliert die Datenbank?";
    claim.embedding = {0.5, -0.25, 1e-7, 0};
    claim.timestamp = 1700000000123;
    claim.teacherScore = 72.5;
    claim.validated = false;
    return claim;
}

// A rejected file has no block and gives an empty list, just like a file with an empty array.
// Callers that must tell the two apart have to look at the block itself.
std::vector<KnowledgeClaim> claimsOf(const ClaimFileContents& contents) {
    std::vector<KnowledgeClaim> claims;
    for (std::size_t i = 0; contents.block && i < contents.block->size(); ++i) claims.push_back(contents.block->claim(i));
    return claims;
}

TEST(KnowledgeFiles, ClaimFileLayout) {
    // Differs from the sample where the layout does: an empty embedding is written as [] on one
    // line rather than spread over several, and the score 80 appears without a decimal point.
    KnowledgeClaim empty = sampleClaim();
    empty.id = "c2";
    empty.embedding.clear();
    empty.validated = true;
    empty.teacherScore = 80;
    const std::string expected = R"([
  {
    "id": "c1",
    "text": "Ein \"zitierter\" Satz mit Umlaut ä und\nZeilenumbruch",
    "agent": "constructor",
    "sessionId": "s-1",
    "sessionProblem": "Wie skaliert die Datenbank?",
    "embedding": [
      0.5,
      -0.25,
      1e-7,
      0
    ],
    "timestamp": 1700000000123,
    "teacherScore": 72.5,
    "validated": false
  },
  {
    "id": "c2",
    "text": "Ein \"zitierter\" Satz mit Umlaut ä und\nZeilenumbruch",
    "agent": "constructor",
    "sessionId": "s-1",
    "sessionProblem": "Wie skaliert die Datenbank?",
    "embedding": [],
    "timestamp": 1700000000123,
    "teacherScore": 80,
    "validated": true
  }
])";
    EXPECT_EQ(claimFileText({sampleClaim(), empty}), expected);
    EXPECT_EQ(claimFileText({}), "[]");

    // Reading the exact text the writer produces has to stay on the fast path; a layout change
    // that pushes it off fails here even if the claims still come out right.
    const ClaimFileContents read = readClaimFile(expected);
    EXPECT_TRUE(read.fastPath);
    EXPECT_TRUE(read.problems.empty());
    EXPECT_EQ(claimsOf(read), (std::vector<KnowledgeClaim>{sampleClaim(), empty}));
}

TEST(KnowledgeFiles, IndexLayout) {
    KnowledgeIndex index;
    index.sessions.push_back({"s-1", "Problem", 1700000000000, 85, "score_threshold", 3, "analytiker", "stratege"});
    // JSON has no NaN, so the missing score is written as null. The empty profile names are still
    // written as empty strings, not left out.
    index.sessions.push_back({"s-2", "Zweites", 1700000000500, NAN, "max_iterations", 0, "", ""});
    index.lastUpdated = 1700000000600;
    const std::string expected = R"({
  "version": 1,
  "sessions": [
    {
      "id": "s-1",
      "problem": "Problem",
      "startedAt": 1700000000000,
      "finalScore": 85,
      "terminationReason": "score_threshold",
      "claimCount": 3,
      "profileA": "analytiker",
      "profileB": "stratege"
    },
    {
      "id": "s-2",
      "problem": "Zweites",
      "startedAt": 1700000000500,
      "finalScore": null,
      "terminationReason": "max_iterations",
      "claimCount": 0,
      "profileA": "",
      "profileB": ""
    }
  ],
  "lastUpdated": 1700000000600
})";
    EXPECT_EQ(indexFileText(index), expected);
    EXPECT_EQ(indexFileText(KnowledgeIndex{}), "{\n  \"version\": 1,\n  \"sessions\": [],\n  \"lastUpdated\": 0\n}");

    const IndexContents read = readIndexFile(expected);
    EXPECT_TRUE(read.clean);
    EXPECT_TRUE(read.usable);
    ASSERT_EQ(read.index.sessions.size(), 2u);
    // Only the first session can be compared as a whole. The second went in with a NaN score and
    // comes back with 0, so it no longer equals its source.
    EXPECT_EQ(read.index.sessions[0], index.sessions[0]);
    EXPECT_EQ(read.index.sessions[1].finalScore, 0); // null reads as 0, as arithmetic on it would give
    EXPECT_EQ(read.index.lastUpdated, 1700000000600);
}

// Damage has two grades. If the text is not a JSON object with a "sessions" array, the index is
// unusable and empty; if only an entry is bad, the index stays usable and the problem is reported.
TEST(KnowledgeFiles, DamagedIndexes) {
    struct Case {
        const char* name;
        std::string text;
        bool usable;
        std::size_t sessions;
        std::string problem;
    };
    // Entry numbers in the messages are zero-based positions in the file's array. In [5, {"id":
    // "a"}] entry 0 is dropped and one session remains; with two entries named "a" the first
    // counts and entry 1 is reported. A field of the wrong type does not cost the entry: the
    // session with "claimCount": "3" is still there.
    const std::vector<Case> cases = {
        {"not JSON", "{\"version\": 1, \"sessions\": [", false, 0, "not JSON ("},
        {"empty file", "", false, 0, "not JSON ("},
        {"an array", "[]", false, 0, "not a JSON object"},
        {"no sessions", "{\"version\": 1}", false, 0, "no \"sessions\" array"},
        {"sessions not an array", "{\"sessions\": {}}", false, 0, "no \"sessions\" array"},
        {"entry not an object", "{\"sessions\": [5, {\"id\": \"a\"}]}", true, 1, "entry 0 is not an object"},
        {"entry without id", "{\"sessions\": [{\"problem\": \"p\"}, {\"id\": \"b\"}]}", true, 1, "entry 0 has no session id"},
        {"repeated id", "{\"sessions\": [{\"id\": \"a\"}, {\"id\": \"a\"}]}", true, 1, "entry 1 repeats the session a"},
        {"wrong type", "{\"sessions\": [{\"id\": \"a\", \"claimCount\": \"3\"}]}", true, 1,
         "entry 0: \"claimCount\" is not a whole number"},
        {"fractional time", "{\"sessions\": [{\"id\": \"a\", \"startedAt\": 1.5}]}", true, 1,
         "entry 0: \"startedAt\" is not a whole number"},
    };
    for (const auto& c : cases) {
        const IndexContents read = readIndexFile(c.text);
        EXPECT_FALSE(read.clean) << c.name;
        EXPECT_EQ(read.usable, c.usable) << c.name;
        EXPECT_EQ(read.index.sessions.size(), c.sessions) << c.name;
        // Has to be an ASSERT, because the next line reads problems[0].
        ASSERT_FALSE(read.problems.empty()) << c.name;
        // Compares only the start of the message, so that "not JSON (" matches whatever parser
        // detail follows the bracket.
        EXPECT_EQ(read.problems[0].substr(0, c.problem.size()), c.problem) << c.name;
    }
}

// The version is never checked, and what another version added is read and written back.
TEST(KnowledgeFiles, IndexOfAnotherVersion) {
    const std::string text = R"({
  "version": 2,
  "sessions": [
    {
      "id": "a",
      "problem": "P",
      "tags": ["x", {"y": 1.5}],
      "claimCount": 2
    }
  ],
  "lastUpdated": "gestern",
  "origin": {"host": "laptop"}
})";
    const IndexContents read = readIndexFile(text);
    EXPECT_TRUE(read.usable);
    EXPECT_TRUE(read.clean);
    EXPECT_TRUE(read.problems.empty());
    ASSERT_EQ(read.index.sessions.size(), 1u);
    EXPECT_EQ(read.index.sessions[0].problem, "P");
    EXPECT_EQ(read.index.sessions[0].claimCount, 2);
    // Unknown members are kept as a name and compact JSON text, without the spaces of the source.
    // They are held per session and, separately, for the index as a whole.
    EXPECT_EQ(read.index.sessions[0].otherMembers, (OtherMembers{{"tags", R"(["x",{"y":1.5}])"}}));
    EXPECT_EQ(read.index.otherMembers, (OtherMembers{{"origin", R"({"host":"laptop"})"}}));
    // "gestern" is not a number and reads as 0. Unlike a wrong type inside a session entry, this
    // leaves the index clean and reports no problem.
    EXPECT_EQ(read.index.lastUpdated, 0);

    // Written as this version writes an index, with the other members after the known ones.
    const std::string written = indexFileText(read.index);
    // Known fields that the source lacked, such as "startedAt", are written with their defaults,
    // and the compact text of "tags" is laid out again with the indentation of its new place.
    EXPECT_EQ(written, R"({
  "version": 1,
  "sessions": [
    {
      "id": "a",
      "problem": "P",
      "startedAt": 0,
      "finalScore": 0,
      "terminationReason": "",
      "claimCount": 2,
      "profileA": "",
      "profileB": "",
      "tags": [
        "x",
        {
          "y": 1.5
        }
      ]
    }
  ],
  "lastUpdated": 0,
  "origin": {
    "host": "laptop"
  }
})");
    // A second round trip must change nothing more: the indented members have to shrink back to
    // the same compact text.
    const IndexContents again = readIndexFile(written);
    EXPECT_TRUE(again.clean);
    EXPECT_EQ(again.index.sessions, read.index.sessions);
    EXPECT_EQ(again.index.otherMembers, read.index.otherMembers);
}

// The ASSERTs here leave only this helper, not the calling test, so a loop over many texts carries
// on unless it checks for failures itself.
void expectSameAsReference(const std::string& text, const std::string& name) {
    const ClaimFileContents read = readClaimFile(text);
    const auto expected = test::referenceClaims(text);
    // Both readers must agree on whether the text is a claim file at all. When both reject it,
    // there is nothing further to compare.
    ASSERT_EQ(read.block != nullptr, expected.has_value()) << name;
    if (!expected) return;
    const auto claims = claimsOf(read);
    ASSERT_EQ(claims.size(), expected->size()) << name;
    for (std::size_t i = 0; i < claims.size(); ++i) {
        EXPECT_EQ(claims[i].id, (*expected)[i].id) << name;
        EXPECT_EQ(claims[i].text, (*expected)[i].text) << name;
        EXPECT_EQ(claims[i].sessionProblem, (*expected)[i].sessionProblem) << name;
        EXPECT_EQ(claims[i].timestamp, (*expected)[i].timestamp) << name;
        EXPECT_EQ(claims[i].validated, (*expected)[i].validated) << name;
        ASSERT_EQ(claims[i].embedding.size(), (*expected)[i].embedding.size()) << name;
        for (std::size_t j = 0; j < claims[i].embedding.size(); ++j) {
            const double a = claims[i].embedding[j], b = (*expected)[i].embedding[j];
            // The sign of a zero may differ ("-0" is an integer to the JSON parser); it changes no cosine.
            EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << name << ": " << a << " vs " << b;
        }
    }
}

TEST(KnowledgeFiles, ClaimFileReaderAgreesWithTheJsonParser) {
    struct Case {
        const char* name;
        std::string text;
        bool fast;
    };
    // The last column says only whether the fast path is expected to handle the text; the right
    // claims come from the reference parser. False covers broken texts such as the trailing comma
    // as well as valid JSON such as the nested member or the surrogate pair. For numbers the range
    // of a double decides: 1e400 is too large and 1e-400 too small, while 2.2250738585072014e-308,
    // the smallest normal value, stays fast.
    const std::vector<Case> cases = {
        {"compact", R"([{"id":"a","embedding":[1,2.5,-3e-2],"validated":true}])", true},
        {"numbers", R"([{"embedding":[0,-0,-0.0,1E+2,123456789012345678901234567890,0.1e1,2.2250738585072014e-308]}])", true},
        {"overflow", R"([{"embedding":[1e400]}])", false},
        {"underflow", R"([{"embedding":[1e-400]}])", false},
        {"escapes", R"([{"text":"\u00e4\t\\\/\"x\u0041"}])", true},
        {"surrogate pair", R"([{"text":"\ud83d\ude00 Smiley"}])", false},
        {"lone surrogate", R"([{"text":"\ud83d"}])", false},
        {"nested member", R"([{"id":"a","meta":{"x":1},"embedding":[1]}])", false},
        {"array of texts", R"([{"embedding":["1","2"]}])", false},
        {"not objects", R"([1, "x", null, {"id":"b"}, [2]])", false},
        {"wrong types", R"([{"id":5,"text":null,"embedding":"x","timestamp":"now","validated":"false"}])", true},
        {"validated truth", R"([{"validated":0},{"validated":2},{"validated":""},{"validated":[]},{"validated":null}])", true},
        {"duplicate members", R"([{"id":"first","id":"second","embedding":[1],"embedding":[2,3]}])", true},
        {"empty array", "  [ ]  ", true},
        {"not an array", R"({"id":"a"})", false},
        {"truncated", R"([{"id":"a","embedding":[0.1,0.2)", false},
        {"trailing comma", R"([{"id":"a"},])", false},
        {"leading zero", R"([{"embedding":[01]}])", false},
        {"plus sign", R"([{"embedding":[+1]}])", false},
        {"bare dot", R"([{"embedding":[1.]}])", false},
        {"control character", "[{\"text\":\"a\x01b\"}]", false},
        {"invalid UTF-8", "[{\"text\":\"caf\xe9 \xe2\x82\"}]", true},
        {"text after the array", R"([] x)", false},
        {"byte order mark", "\xEF\xBB\xBF[]", false},
    };
    for (const auto& c : cases) {
        expectSameAsReference(c.text, c.name);
        EXPECT_EQ(readClaimFile(c.text).fastPath, c.fast) << c.name;
    }
}

TEST(KnowledgeFiles, ClaimFileReaderAgreesOnDamagedWrittenFiles) {
    std::vector<KnowledgeClaim> claims;
    for (int i = 0; i < 3; ++i) {
        KnowledgeClaim claim = sampleClaim();
        claim.id = "c" + std::to_string(i);
        claim.embedding = {0.1 * i, -0.333333333333333, 12345.678, 1e-300};
        claims.push_back(claim);
    }
    const std::string text = claimFileText(claims);
    // Each run damages the text differently. The trace prints the seed with a failure, and putting
    // that number in place of the random one repeats the run.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // Mostly JSON punctuation, number characters and letters from true, false and null, so a
    // replaced byte often gives text that is almost valid, where two parsers are most likely to
    // differ.
    const std::string alphabet = " \n[]{},:\"\\-+.eE0123456789tfnulx";
    for (int round = 0; round < 2000; ++round) {
        std::string damaged = text;
        const int edits = 1 + static_cast<int>(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % damaged.size();
            switch (random() % 3) {
            // Works on bytes, not characters, so it can hit one half of the two-byte ä and leave
            // invalid UTF-8 behind.
            case 0: damaged[at] = alphabet[random() % alphabet.size()]; break;
            case 1: damaged.erase(at, 1 + random() % 4); break;
            default: damaged.resize(at); break;
            }
            // Cutting at position 0 leaves nothing, and the next edit would then take a remainder
            // by a size of zero.
            if (damaged.empty()) damaged = "[";
        }
        expectSameAsReference(damaged, "round " + std::to_string(round));
        // Stops at the first disagreement, so one fault does not fill the log with up to 2000
        // reports.
        if (HasFailure()) break;
    }
}

TEST(KnowledgeFiles, VectorsAreAligned) {
    std::vector<KnowledgeClaim> claims;
    // The lengths are mixed so that alignment cannot come about by chance: packed back to back,
    // the vector after the one of length 3 would start off a 64-byte boundary. The empty vector
    // must not disturb its neighbours either.
    for (std::size_t length : {3u, 384u, 0u, 256u, 9u}) {
        KnowledgeClaim claim = sampleClaim();
        claim.embedding.assign(length, 0.25);
        claims.push_back(claim);
    }
    const ClaimFileContents read = readClaimFile(claimFileText(claims));
    ASSERT_TRUE(read.block);
    for (std::size_t i = 0; i < read.block->size(); ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(read.block->vector(i)) % 64, 0u) << i;
        EXPECT_EQ(read.block->claim(i).embedding, claims[i].embedding);
    }
}

// The arena is used in pairs: reserve hands out a region, the caller fills it, and commit says how
// many bytes were really used. The next region's start follows from the committed size, so 100
// bytes move it on by 128.
TEST(KnowledgeFiles, ArenaHandsOutAlignedRegionsAndKeepsChunksAlive) {
    VectorArena arena;
    auto first = arena.reserve(100);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first.data) % 64, 0u);
    std::memset(first.data, 1, 100);
    arena.commit(100);
    auto second = arena.reserve(10);
    EXPECT_EQ(second.data, first.data + 128); // the next region starts on the next 64-byte boundary
    // The same owner means both regions lie in one chunk.
    EXPECT_EQ(second.owner, first.owner);
    arena.commit(0);
    // A region larger than what is left of the chunk starts a new one; the old one stays alive
    // while a region in it is owned.
    auto large = arena.reserve(std::size_t{100} << 20);
    EXPECT_NE(large.owner, first.owner);
    EXPECT_GE(large.capacity, std::size_t{100} << 20);
    // Reads the last byte set by the memset above, after the arena has moved on to another chunk;
    // first.owner is what keeps that memory valid.
    EXPECT_EQ(first.data[99], 1);

    // Blocks read through an arena hold the same claims as blocks of their own.
    std::vector<KnowledgeClaim> claims;
    for (int i = 0; i < 5; ++i) {
        KnowledgeClaim claim = sampleClaim();
        claim.id = "c" + std::to_string(i);
        claim.embedding.assign(384, 0.001 * i);
        claims.push_back(claim);
    }
    const std::string text = claimFileText(claims);
    VectorArena loader;
    const auto inArena = readClaimFile(text, &loader);
    const auto own = readClaimFile(text);
    ASSERT_TRUE(inArena.block && own.block);
    EXPECT_EQ(claimsOf(inArena), claimsOf(own));
    // Checked against the source claims too, since two blocks could agree with each other and both
    // be wrong.
    EXPECT_EQ(claimsOf(inArena), claims);
    ASSERT_NE(inArena.block->singleRows(), nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(inArena.block->singleRows()) % 64, 0u);
    // Rows are found by the stride, not by the vector length. Row 3 belongs to claim 3, whose
    // elements are all 0.001 * 3, so element 5 must be that value rounded to single precision, not
    // scaled in any way.
    EXPECT_EQ(inArena.block->singleRows()[inArena.block->singleStride() * 3 + 5], 0.003f);
}

TEST(KnowledgeFiles, SafeSessionIds) {
    for (const char* id : {"1f0e3c0a-1b2c-4d5e-8f90-a1b2c3d4e5f6", "1700000000000", "a.b_c-d"})
        EXPECT_TRUE(session::isSafeSessionId(id)) << id;
    // A dot is accepted inside an id but not at its start, which rules out "." and ".." along with
    // hidden names. Slashes, spaces, non-ASCII letters and the empty id are refused as well.
    for (const char* id : {"", ".", "..", "../index", "a/b", ".hidden", "a b", "ä"}) EXPECT_FALSE(session::isSafeSessionId(id)) << id;
    EXPECT_FALSE(session::isSafeSessionId(std::string(201, 'a')));
}

} // namespace
} // namespace korrin::knowledge
