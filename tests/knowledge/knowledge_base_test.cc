#include "knowledge/knowledge_base.h"

#include "core/engine_loop.h"
#include "core/core_texts.h"
#include "core/folder_lock.h"
#include "core/paths.h"
#include "knowledge/knowledge_files.h"

#include "support/test_support.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korrin::knowledge {
namespace {

namespace fs = std::filesystem;

// A unit vector in the plane whose cosine to (1, 0) is the given value.
std::vector<double> atCosine(double cosine) { return {cosine, std::sqrt(1 - cosine * cosine)}; }

SessionClaim claim(std::string id, std::vector<double> embedding, std::string agent = "constructor") {
    return {std::move(id), "Aussage " + agent, std::move(agent), std::move(embedding), 1700000000000};
}

SessionToSave session(std::string id, double score, std::vector<SessionClaim> claims) {
    return {std::move(id), "Problem von Datenbank", std::move(claims), score, "score_threshold", "analytiker", "stratege"};
}

class KnowledgeBaseTest : public ::testing::Test {
protected:
    test::TempHome home;
    test::LogCapture logs;
    fs::path appData = paths::appDataDir();
    fs::path folder = appData / "knowledge";

    void init(KnowledgeBase& base) { runSync([&] { return base.init(); }); }
    void save(KnowledgeBase& base, SessionToSave record) { runSync([&] { return base.saveSession(std::move(record)); }); }
    std::vector<KnowledgeHit> search(KnowledgeBase& base, std::vector<double> query, std::size_t max = 8,
                                     double min = 0.62) {
        return runSync<std::vector<KnowledgeHit>>([&] { return base.search(std::move(query), max, min); });
    }
    std::vector<std::string> ids(const std::vector<KnowledgeHit>& hits) {
        std::vector<std::string> out;
        for (const auto& hit : hits) out.push_back(hit.claim.id);
        return out;
    }
    std::vector<std::string> sessionIds(const std::vector<KnowledgeSession>& sessions) {
        std::vector<std::string> out;
        for (const auto& s : sessions) out.push_back(s.id);
        return out;
    }
    std::vector<std::string> keptAside() {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(folder))
            if (item.path().filename().string().rfind("index.json.damaged-", 0) == 0)
                names.push_back(item.path().filename().string());
        return names;
    }
};

TEST_F(KnowledgeBaseTest, FirstStart) {
    KnowledgeBase base(appData);
    EXPECT_FALSE(base.isLoaded());
    init(base);
    EXPECT_TRUE(base.isLoaded());
    EXPECT_TRUE(fs::is_directory(folder / "sessions"));
    // Nothing is written before the first save, not even the lock file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_TRUE(search(base, atCosine(1)).empty());
    const KnowledgeStats stats = base.getStats();
    EXPECT_EQ(stats.totalSessions, 0);
    EXPECT_EQ(stats.totalClaims, 0);
    EXPECT_EQ(stats.validationRate, 0);
    EXPECT_EQ(stats.averageScore, 0);
    EXPECT_TRUE(stats.sessions.empty());
    EXPECT_TRUE(stats.topSessions.empty());
    EXPECT_TRUE(stats.isLoaded);
    EXPECT_TRUE(logs.contains("[KnowledgeStore] Geladen: 0 Sessions, 0 Claims", log::Level::Log));
}

TEST_F(KnowledgeBaseTest, NotLoadedDoesNothing) {
    KnowledgeBase base(appData);
    save(base, session("s1", 90, {claim("c1", atCosine(1))}));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(search(base, atCosine(1)).empty());
    EXPECT_EQ(base.getStats().totalSessions, 0);
    EXPECT_FALSE(base.getStats().isLoaded);
}

TEST_F(KnowledgeBaseTest, SaveWritesBothFilesAndReloads) {
    {
        KnowledgeBase base(appData);
        init(base);
        auto record = session("s1", 80, {claim("c1", atCosine(0.9)), claim("c2", {}), claim("c3", atCosine(0.1), "devil")});
        save(base, record);
        EXPECT_TRUE(logs.contains("[KnowledgeStore] Session gespeichert: 2 Claims, Score 80", log::Level::Log));
        const auto claims = base.getSessionClaims("s1");
        ASSERT_EQ(claims.size(), 2u); // the claim without a vector is left out
        EXPECT_EQ(claims[0].id, "c1");
        EXPECT_EQ(claims[0].sessionProblem, "Problem von Datenbank");
        EXPECT_TRUE(claims[0].validated);
        EXPECT_EQ(claims[0].teacherScore, 80);
        EXPECT_EQ(base.getStats().sessions.at(0).claimCount, 2);
    }

    // The files parse with Python's json module, with the members in the documented order.
    const std::string check = "python3 -c \"import json,sys\n"
                              "index = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)\n"
                              "print([k for k, v in index])\n"
                              "print([k for k, v in dict(index)['sessions'][0]])\n"
                              "claims = json.load(open(sys.argv[2]), object_pairs_hook=lambda p: p)\n"
                              "print(len(claims), [k for k, v in claims[0]])\" " +
                              (folder / "index.json").string() + " " + (folder / "sessions" / "s1.json").string();
    FILE* pipe = ::popen(check.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ASSERT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output,
              "['version', 'sessions', 'lastUpdated']\n"
              "['id', 'problem', 'startedAt', 'finalScore', 'terminationReason', 'claimCount', 'profileA', 'profileB']\n"
              "2 ['id', 'text', 'agent', 'sessionId', 'sessionProblem', 'embedding', 'timestamp', 'teacherScore', "
              "'validated']\n");

    KnowledgeBase again(appData);
    init(again);
    EXPECT_TRUE(logs.contains("[KnowledgeStore] Geladen: 1 Sessions, 2 Claims", log::Level::Log));
    const auto hits = search(again, atCosine(1));
    ASSERT_EQ(ids(hits), std::vector<std::string>{"c1"});
    EXPECT_NEAR(hits[0].similarity, 0.9, 1e-7);
    EXPECT_EQ(hits[0].claim.embedding, atCosine(0.9));
}

TEST_F(KnowledgeBaseTest, ValidatedFromScore75) {
    KnowledgeBase base(appData);
    init(base);
    save(base, session("s75", 75, {claim("a", atCosine(1)), claim("b", atCosine(1))}));
    save(base, session("s74", 74, {claim("c", atCosine(1))}));
    for (const auto& c : base.getSessionClaims("s75")) {
        EXPECT_TRUE(c.validated);
        EXPECT_EQ(c.teacherScore, 75);
    }
    for (const auto& c : base.getSessionClaims("s74")) EXPECT_FALSE(c.validated);
    const KnowledgeStats stats = base.getStats();
    EXPECT_EQ(stats.validatedClaims, 2);
    EXPECT_EQ(stats.validationRate, 67); // 66.67 rounded
    EXPECT_EQ(stats.averageScore, 75);   // 74.5 rounded half up
}

TEST_F(KnowledgeBaseTest, SearchOrderThresholdAndLimit) {
    KnowledgeBase base(appData);
    init(base);
    save(base, session("plain", 50, {claim("p70", atCosine(0.70)), claim("p61", atCosine(0.61))}));
    save(base, session("valid", 90, {claim("v64", atCosine(0.64)), claim("v66", atCosine(0.66)), claim("v61", atCosine(0.61))}));

    // 0.70 against 0.64 + 0.05 = 0.69: the plain claim first; 0.66 + 0.05 = 0.71 beats 0.70.
    const auto hits = search(base, atCosine(1));
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"v66", "p70", "v64"}));
    EXPECT_NEAR(hits[0].similarity, 0.66, 1e-7);
    EXPECT_NEAR(hits[1].similarity, 0.70, 1e-7);
    EXPECT_NEAR(hits[2].similarity, 0.64, 1e-7);

    // Twenty hits above the threshold: only eight are given, in stored order for equal values.
    std::vector<SessionClaim> many;
    for (int i = 0; i < 20; ++i) many.push_back(claim("m" + std::to_string(i), atCosine(0.95)));
    save(base, session("many", 10, many));
    const auto limited = search(base, atCosine(1));
    EXPECT_EQ(ids(limited), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7"}));
    EXPECT_EQ(search(base, atCosine(1), 30, 0.62).size(), 23u);
}

TEST_F(KnowledgeBaseTest, VectorsOfDifferentLengths) {
    KnowledgeBase base(appData);
    init(base);
    std::vector<double> model(384, 0.0), hashed(256, 0.0);
    model[0] = 1;      // shares its first 256 components with the hashed vector
    model[300] = 1;    // and has more beyond them
    hashed[0] = 1;
    save(base, session("model", 80, {claim("m", model)}));
    save(base, session("hashed", 80, {claim("h", hashed)}));

    const auto fromHashed = search(base, hashed, 8, 0.0);
    ASSERT_EQ(ids(fromHashed), (std::vector<std::string>{"m", "h"}));
    EXPECT_NEAR(fromHashed[0].similarity, 1.0, 1e-7); // over the first 256 components only
    const auto fromModel = search(base, model, 8, 0.0);
    ASSERT_EQ(ids(fromModel), (std::vector<std::string>{"m", "h"}));
    EXPECT_NEAR(fromModel[1].similarity, 1.0, 1e-7);
    EXPECT_EQ(search(base, std::vector<double>(256, 0.0), 8, 0.0).size(), 2u); // zero query: similarity 0
    EXPECT_EQ(search(base, std::vector<double>(256, 0.0), 8, 0.01).size(), 0u);
}

TEST_F(KnowledgeBaseTest, SavingASessionAgainReplacesIt) {
    KnowledgeBase base(appData);
    init(base);
    save(base, session("first", 60, {claim("a", atCosine(1))}));
    save(base, session("second", 70, {claim("b", atCosine(1))}));
    save(base, session("first", 95, {claim("c", atCosine(1)), claim("d", atCosine(0.99))}));

    const KnowledgeStats stats = base.getStats();
    EXPECT_EQ(stats.totalSessions, 2);
    EXPECT_EQ(sessionIds(stats.sessions), (std::vector<std::string>{"second", "first"})); // replaced in place
    EXPECT_EQ(stats.sessions[1].finalScore, 95);
    EXPECT_EQ(stats.totalClaims, 3);
    // In memory the saved session's claims move to the end of the stored claims.
    EXPECT_EQ(ids(search(base, atCosine(1), 8, 0.9)), (std::vector<std::string>{"c", "d", "b"}));

    KnowledgeBase reloaded(appData);
    init(reloaded);
    EXPECT_EQ(sessionIds(reloaded.getStats().sessions), (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(ids(search(reloaded, atCosine(1), 8, 0.9)), (std::vector<std::string>{"c", "d", "b"}));
}

TEST_F(KnowledgeBaseTest, StatisticsOrder) {
    KnowledgeBase base(appData);
    init(base);
    const std::vector<std::pair<std::string, double>> scores = {{"a", 50}, {"b", 90}, {"c", 70}, {"d", 90},
                                                                {"e", 10}, {"f", 70}, {"g", 100}};
    for (const auto& [id, score] : scores) save(base, session(id, score, {}));
    const KnowledgeStats stats = base.getStats();
    EXPECT_EQ(sessionIds(stats.sessions), (std::vector<std::string>{"g", "f", "e", "d", "c", "b", "a"}));
    // Equal scores keep the newest-first order.
    EXPECT_EQ(sessionIds(stats.topSessions), (std::vector<std::string>{"g", "d", "b", "f", "c"}));
    EXPECT_EQ(stats.averageScore, 69); // 480 / 7 = 68.57
    EXPECT_EQ(stats.validationRate, 0);
}

TEST_F(KnowledgeBaseTest, SecondInitWhileLoadingReturnsAtOnceAndLoadEndedWaits) {
    {
        KnowledgeBase base(appData);
        init(base);
        save(base, session("s1", 80, {claim("c1", atCosine(1))}));
    }
    KnowledgeBase base(appData);
    asio::io_context context;
    bool secondSawLoaded = true;
    std::size_t secondHits = 99;
    asio::co_spawn(context, base.init(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await base.init();
            secondSawLoaded = base.isLoaded();
            secondHits = (co_await base.search(atCosine(1))).size();
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    // A caller that must see the load's result waits for its end instead.
    bool waiterSawLoaded = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await base.loadEnded();
            waiterSawLoaded = base.isLoaded() && base.getStats().totalClaims == 1;
        },
        [](std::exception_ptr e) { EXPECT_FALSE(e); });
    context.run();
    EXPECT_FALSE(secondSawLoaded);
    EXPECT_EQ(secondHits, 0u);
    EXPECT_TRUE(waiterSawLoaded);
    EXPECT_TRUE(base.isLoaded());
    EXPECT_EQ(base.getStats().totalClaims, 1);
}

// Two sessions stored by an earlier run, then the index damaged in the given way.
class DamagedIndexTest : public KnowledgeBaseTest {
protected:
    void storeTwoSessions() {
        KnowledgeBase base(appData);
        init(base);
        save(base, session("old-1", 80, {claim("a", atCosine(1)), claim("b", atCosine(0.9), "devil")}));
        save(base, session("old-2", 40, {claim("c", atCosine(0.8))}));
    }
};

TEST_F(DamagedIndexTest, SessionsSurviveAndTheIndexIsKeptAside) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"corrupt", [](const std::string&) { return std::string("{ this is not json"); }, "not JSON ("},
        {"truncated", [](const std::string& text) { return text.substr(0, text.size() / 2); }, "not JSON ("},
        {"empty", [](const std::string&) { return std::string(); }, "not JSON ("},
        {"not an object", [](const std::string&) { return std::string("[1, 2]"); }, "not a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        storeTwoSessions();
        const std::string original = test::readFile(folder / "index.json");
        const std::string damaged = c.damage(original);
        test::writeFile(folder / "index.json", damaged);

        KnowledgeBase base(appData);
        init(base);
        const auto aside = keptAside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(test::readFile(folder / aside[0]), damaged);
        EXPECT_TRUE(logs.contains("[KnowledgeStore] index.json is damaged (" + c.problem, log::Level::Warning));
        EXPECT_TRUE(logs.contains("kept aside as " + aside[0], log::Level::Warning));

        // The stored sessions are still known, with their claims, oldest first.
        KnowledgeStats stats = base.getStats();
        EXPECT_EQ(sessionIds(stats.sessions), (std::vector<std::string>{"old-2", "old-1"}));
        EXPECT_EQ(stats.totalClaims, 3);
        EXPECT_EQ(stats.sessions[1].problem, "Problem von Datenbank");
        EXPECT_EQ(stats.sessions[1].finalScore, 80);
        EXPECT_EQ(stats.sessions[1].claimCount, 2);
        EXPECT_EQ(ids(search(base, atCosine(1), 8, 0.7)), (std::vector<std::string>{"a", "b", "c"}));

        // A second start before any save keeps the same file aside only once.
        {
            KnowledgeBase second(appData);
            init(second);
            EXPECT_EQ(keptAside().size(), 1u);
        }

        // The next save writes an index that still lists them.
        save(base, session("new", 90, {claim("d", atCosine(1))}));
        const IndexContents written = readIndexFile(test::readFile(folder / "index.json"));
        EXPECT_TRUE(written.clean);
        EXPECT_EQ(sessionIds(written.index.sessions), (std::vector<std::string>{"old-1", "old-2", "new"}));
        EXPECT_EQ(test::readFile(folder / aside[0]), damaged); // the kept copy is never overwritten
    }
}

TEST_F(DamagedIndexTest, ReadableEntriesOfAnOddIndexAreKept) {
    storeTwoSessions();
    // An entry of another shape and a member this version does not know.
    std::string text = test::readFile(folder / "index.json");
    text.replace(text.find("\"sessions\": ["), 13, "\"sessions\": [\n    42,");
    test::writeFile(folder / "index.json", text);

    KnowledgeBase base(appData);
    init(base);
    EXPECT_TRUE(logs.contains("entry 0 is not an object", log::Level::Warning));
    EXPECT_EQ(sessionIds(base.getStats().sessions), (std::vector<std::string>{"old-2", "old-1"}));
    EXPECT_EQ(keptAside().size(), 1u);
}

TEST_F(DamagedIndexTest, ClaimFileFaults) {
    storeTwoSessions();
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string logged;
    };
    const fs::path file = folder / "sessions" / "old-1.json";
    const std::string good = test::readFile(file);
    // Faults that leave nothing to keep aside (a read that fails says nothing of the text); damaged
    // files are ADamagedClaimFileIsKeptAsideWithOneWarning.
    const std::vector<Case> cases = {
        {"missing", [&] { fs::remove(file); }, "sessions/old-1.json is missing; the session has no claims"},
        {"a folder", [&] { fs::remove(file); fs::create_directory(file); },
         "sessions/old-1.json cannot be read (Is a directory); the session has no claims"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        KnowledgeBase base(appData);
        init(base);
        EXPECT_TRUE(logs.contains("[KnowledgeStore] " + c.logged, log::Level::Warning));
        const KnowledgeStats stats = base.getStats();
        EXPECT_EQ(stats.totalSessions, 2); // the entry stays, shown without claims
        EXPECT_EQ(stats.sessions[1].claimCount, 2);
        EXPECT_TRUE(base.getSessionClaims("old-1").empty());
        EXPECT_EQ(stats.totalClaims, 1);
        fs::remove_all(file);
        test::writeFile(file, good);
    }
    EXPECT_TRUE(keptAside().empty()); // the index itself was never in doubt
}

// The warnings that name one file, in order.
std::vector<std::string> warningsAbout(const test::LogCapture& logs, const std::string& file) {
    std::vector<std::string> found;
    for (const auto& line : logs.lines(log::Level::Warning))
        if (line.find(file) != std::string::npos) found.push_back(line);
    return found;
}

std::vector<std::string> claimFilesKeptAside(const fs::path& sessions, const std::string& id) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(sessions))
        if (item.path().filename().string().rfind(id + ".json.damaged-", 0) == 0)
            names.push_back(item.path().filename().string());
    return names;
}

TEST_F(DamagedIndexTest, ADamagedClaimFileIsKeptAsideWithOneWarning) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> damage;
        std::string fault;
    };
    const std::vector<Case> cases = {
        {"cut in half", [](const std::string& text) { return text.substr(0, text.size() / 2); }, "is not JSON ("},
        {"empty", [](const std::string&) { return std::string(); }, "is not JSON ("},
        {"not JSON", [](const std::string&) { return std::string("\x01 garbage"); }, "is not JSON ("},
        {"not an array", [](const std::string&) { return std::string("{\"claims\": []}"); }, "is not a JSON array"},
    };
    const fs::path sessions = folder / "sessions";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        storeTwoSessions();
        const std::string damaged = c.damage(test::readFile(sessions / "old-1.json"));
        test::writeFile(sessions / "old-1.json", damaged);
        const std::size_t warnedBefore = warningsAbout(logs, "sessions/old-1.json").size();

        KnowledgeBase base(appData);
        init(base);
        const auto warned = warningsAbout(logs, "sessions/old-1.json");
        ASSERT_EQ(warned.size(), warnedBefore + 1);
        const auto aside = claimFilesKeptAside(sessions, "old-1");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(warned.back().rfind("[KnowledgeStore] sessions/old-1.json " + c.fault, 0), 0u) << warned.back();
        EXPECT_TRUE(warned.back().ends_with("; kept aside as " + aside[0] + "; the session has no claims"))
            << warned.back();
        EXPECT_EQ(test::readFile(sessions / aside[0]), damaged);

        // The entry stays, shown without claims; in its file's place stands an empty claim list.
        KnowledgeStats stats = base.getStats();
        EXPECT_EQ(sessionIds(stats.sessions), (std::vector<std::string>{"old-2", "old-1"}));
        EXPECT_EQ(stats.sessions[1].claimCount, 2);
        EXPECT_EQ(stats.totalClaims, 1);
        EXPECT_TRUE(base.getSessionClaims("old-1").empty());
        const ClaimFileContents replaced = readClaimFile(test::readFile(sessions / "old-1.json"));
        ASSERT_TRUE(replaced.block);
        EXPECT_EQ(replaced.block->size(), 0u);
        EXPECT_TRUE(replaced.problems.empty());

        // Later commands read the folder without another word about the file, and a save keeps
        // the session listed.
        {
            KnowledgeBase later(appData);
            init(later);
            EXPECT_EQ(later.getStats().totalSessions, 2);
            EXPECT_EQ(later.getStats().totalClaims, 1);
            save(later, session("new", 90, {claim("d", atCosine(1))}));
        }
        KnowledgeBase afterSave(appData);
        init(afterSave);
        EXPECT_EQ(sessionIds(afterSave.getStats().sessions), (std::vector<std::string>{"new", "old-2", "old-1"}));
        EXPECT_EQ(warningsAbout(logs, "sessions/old-1.json").size(), warnedBefore + 1);
        EXPECT_EQ(claimFilesKeptAside(sessions, "old-1"), aside);
        EXPECT_TRUE(keptAside().empty()); // the index was never in doubt
    }
}

TEST_F(KnowledgeBaseTest, UnsafeSessionIds) {
    KnowledgeBase base(appData);
    init(base);
    save(base, session("../../outside", 90, {claim("x", atCosine(1))}));
    EXPECT_TRUE(logs.contains("[KnowledgeStore] Speichern fehlgeschlagen: the session id \"../../outside\" cannot name "
                              "a claim file",
                              log::Level::Error));
    EXPECT_FALSE(fs::exists(folder / "index.json"));
    EXPECT_FALSE(fs::exists(appData / "outside.json"));

    // An index entry with such an id is listed but its claims are never read.
    test::writeFile(folder / "index.json", "{\"version\": 1, \"sessions\": [{\"id\": \"../index\"}], \"lastUpdated\": 0}");
    KnowledgeBase other(appData);
    init(other);
    EXPECT_EQ(other.getStats().totalSessions, 1);
    EXPECT_TRUE(logs.contains("the session id \"../index\" cannot name a claim file; the session has no claims",
                              log::Level::Warning));
}

// Makes a folder unwritable for its lifetime: by its mode for an ordinary user, and with the
// immutable attribute for root, whom modes do not stop.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path folder) : m_folder(std::move(folder)) {
        if (::geteuid() != 0) {
            fs::permissions(m_folder, fs::perms::owner_read | fs::perms::owner_exec);
            m_active = true;
            return;
        }
        m_active = setImmutable(true);
    }
    ~ReadOnlyFolder() {
        if (!m_active) return;
        if (::geteuid() != 0) fs::permissions(m_folder, fs::perms::owner_all);
        else setImmutable(false);
    }
    bool active() const { return m_active; }

private:
    bool setImmutable(bool on) {
        int fd = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return ok;
    }
    fs::path m_folder;
    bool m_active = false;
};

TEST_F(DamagedIndexTest, ReadOnlyFolders) {
    storeTwoSessions();
    const std::string index = test::readFile(folder / "index.json");
    {
        ReadOnlyFolder readOnly(folder / "sessions");
        if (!readOnly.active()) GTEST_SKIP() << "this file system cannot make a folder read-only";
        KnowledgeBase base(appData);
        init(base);
        EXPECT_EQ(base.getStats().totalClaims, 3); // reading works
        save(base, session("new", 90, {claim("d", atCosine(1))}));
        EXPECT_TRUE(logs.contains("[KnowledgeStore] Speichern fehlgeschlagen: ", log::Level::Error));
        EXPECT_EQ(test::readFile(folder / "index.json"), index);
        EXPECT_EQ(base.getStats().totalSessions, 2);
    }
    {
        // The index folder read-only: the claim file is written, the index write fails and the
        // in-memory index keeps the entry for a later save.
        std::optional<ReadOnlyFolder> readOnly(std::in_place, folder);
        KnowledgeBase base(appData);
        init(base);
        save(base, session("new", 90, {claim("d", atCosine(1))}));
        EXPECT_EQ(test::readFile(folder / "index.json"), index);
        EXPECT_TRUE(fs::exists(folder / "sessions" / "new.json"));
        EXPECT_EQ(base.getStats().totalSessions, 3);
        EXPECT_EQ(base.getStats().totalClaims, 3);

        // Writable again: the next save writes that entry too.
        readOnly.reset();
        save(base, session("later", 80, {claim("e", atCosine(1))}));
        EXPECT_EQ(sessionIds(readIndexFile(test::readFile(folder / "index.json")).index.sessions),
                  (std::vector<std::string>{"old-1", "old-2", "new", "later"}));
    }
    {
        // A fresh start with a read-only app-data folder and no knowledge folder: the
        // initialisation fails as a whole and is logged; nothing reaches the caller.
        fs::remove_all(folder);
        ReadOnlyFolder readOnly(appData);
        KnowledgeBase base(appData);
        init(base);
        EXPECT_TRUE(base.isLoaded());
        EXPECT_TRUE(logs.contains("[KnowledgeStore] Initialisation failed; the knowledge base works with what was read",
                                  log::Level::Warning));
        save(base, session("new", 90, {claim("d", atCosine(1))}));
        EXPECT_TRUE(logs.contains("[KnowledgeStore] Speichern fehlgeschlagen: ", log::Level::Error));
    }
}

TEST_F(DamagedIndexTest, IndexThatCannotBeKeptAsideIsNeverReplaced) {
    storeTwoSessions();
    // A folder in place of the index can be neither read nor given a second name.
    fs::remove(folder / "index.json");
    fs::create_directory(folder / "index.json");
    test::writeFile(folder / "index.json" / "keep", "x");

    KnowledgeBase base(appData);
    init(base);
    EXPECT_TRUE(logs.contains("[KnowledgeStore] index.json is damaged (cannot be read: ", log::Level::Error));
    EXPECT_EQ(base.getStats().totalSessions, 2); // rebuilt from the claim files for this run
    save(base, session("new", 90, {claim("d", atCosine(1))}));
    EXPECT_TRUE(logs.contains("[KnowledgeStore] Speichern fehlgeschlagen: index.json can neither be read nor kept aside, "
                              "so it is not replaced",
                              log::Level::Error));
    EXPECT_TRUE(fs::is_directory(folder / "index.json"));
    EXPECT_TRUE(fs::exists(folder / "sessions" / "new.json"));
}

TEST_F(DamagedIndexTest, FailedInitReconcilesAtTheNextSave) {
    storeTwoSessions();
    // The sessions folder replaced by a file: the initialisation fails before the index is read.
    const fs::path sessions = folder / "sessions", moved = folder / "sessions-moved";
    fs::rename(sessions, moved);
    test::writeFile(sessions, "not a folder");
    KnowledgeBase base(appData);
    init(base);
    EXPECT_TRUE(logs.contains("Initialisation failed", log::Level::Warning));
    EXPECT_EQ(base.getStats().totalSessions, 0);

    // The folder is back before the session ends: the save merges the index on disk.
    fs::remove(sessions);
    fs::rename(moved, sessions);
    save(base, session("new", 90, {claim("d", atCosine(1))}));
    EXPECT_EQ(sessionIds(readIndexFile(test::readFile(folder / "index.json")).index.sessions),
              (std::vector<std::string>{"old-1", "old-2", "new"}));
    EXPECT_EQ(sessionIds(base.getStats().sessions), (std::vector<std::string>{"new", "old-2", "old-1"}));
}

// An index of another version of the program: read as it is, and what that version added is
// written back with the next save.
TEST_F(DamagedIndexTest, AnIndexOfAnotherVersionIsRead) {
    storeTwoSessions();
    std::string text = test::readFile(folder / "index.json");
    text.replace(text.find("\"version\": 1"), 12, "\"version\": 2");
    text.replace(text.find("\"lastUpdated\""), 13, "\"origin\": \"laptop\",\n  \"lastUpdated\"");
    text.replace(text.find("\"profileB\": \"stratege\""), 22, "\"profileB\": \"stratege\",\n      \"tags\": [\"a\"]");
    test::writeFile(folder / "index.json", text);

    KnowledgeBase base(appData);
    init(base);
    EXPECT_TRUE(keptAside().empty());
    EXPECT_TRUE(logs.lines(log::Level::Warning).empty());
    EXPECT_EQ(sessionIds(base.getStats().sessions), (std::vector<std::string>{"old-2", "old-1"}));
    EXPECT_EQ(base.getStats().totalClaims, 3);

    save(base, session("new", 90, {claim("d", atCosine(1))}));
    save(base, session("old-1", 85, {claim("a2", atCosine(1))})); // saved again: its added member stays
    const IndexContents written = readIndexFile(test::readFile(folder / "index.json"));
    EXPECT_TRUE(written.clean);
    EXPECT_EQ(written.index.version, 1);
    EXPECT_EQ(sessionIds(written.index.sessions), (std::vector<std::string>{"old-1", "old-2", "new"}));
    EXPECT_EQ(written.index.sessions[0].finalScore, 85);
    EXPECT_EQ(written.index.sessions[0].otherMembers, (OtherMembers{{"tags", "[\"a\"]"}}));
    EXPECT_EQ(written.index.otherMembers, (OtherMembers{{"origin", "\"laptop\""}}));
    EXPECT_TRUE(keptAside().empty());
}

// Another process writes garbage over the index while this one holds the knowledge base: the
// search keeps what it has, and the next save keeps the file aside and writes an index that lists
// every session, with what this process knows of them.
TEST_F(DamagedIndexTest, AnIndexDamagedWhileLoadedIsRepairedByTheNextSave) {
    storeTwoSessions();
    KnowledgeBase base(appData);
    init(base);
    test::writeFile(folder / "index.json", "{ kaputt");
    EXPECT_EQ(ids(search(base, atCosine(1), 8, 0.7)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(logs.contains("index.json was changed and is damaged", log::Level::Warning));

    save(base, session("new", 90, {claim("d", atCosine(1))}));
    EXPECT_EQ(keptAside().size(), 1u);
    const IndexContents written = readIndexFile(test::readFile(folder / "index.json"));
    ASSERT_EQ(sessionIds(written.index.sessions), (std::vector<std::string>{"old-1", "old-2", "new"}));
    EXPECT_EQ(written.index.sessions[0].terminationReason, "score_threshold"); // not only what the claim file holds
    EXPECT_EQ(written.index.sessions[0].profileA, "analytiker");
    EXPECT_EQ(base.getStats().totalClaims, 4);
}

// Several processes on one knowledge folder. Each instance here has its own worker thread and
// opens the lock file on its own, as another process does.
class SharedFolderTest : public KnowledgeBaseTest {
protected:
    std::vector<std::string> idsOnDisk() {
        return sessionIds(readIndexFile(test::readFile(folder / "index.json")).index.sessions);
    }
    void writeOrphan() {
        const KnowledgeClaim orphan{"o1", "Verwaist", "devil", "orphan", "Verwaistes Problem",
                                    atCosine(0.9), 1700000000000, 82, true};
        test::writeFile(folder / "sessions" / "orphan.json", claimFileText({orphan, orphan}));
    }
    const fs::path leftIndexWrite = folder / ".index.json.1a2b3c4d.tmp";
    const fs::path leftClaimWrite = folder / "sessions" / ".orphan.json.deadBEEF.tmp";
};

TEST_F(SharedFolderTest, SavesOfTwoInstancesAtOnceAreAllKept) {
    KnowledgeBase first(appData), second(appData);
    init(first);
    init(second);
    constexpr int kEach = 12;
    asio::io_context context;
    for (int i = 0; i < kEach; ++i)
        for (auto [base, name] : {std::pair{&first, "a"}, std::pair{&second, "b"}}) {
            const std::string id = name + std::to_string(i);
            asio::co_spawn(context, base->saveSession(session(id, 80, {claim(id + "-c", atCosine(0.9))})),
                           [](std::exception_ptr e) { EXPECT_FALSE(e); });
        }
    context.run();
    EXPECT_TRUE(logs.lines(log::Level::Error).empty());

    const auto onDisk = idsOnDisk();
    EXPECT_EQ(onDisk.size(), 2u * kEach);
    EXPECT_EQ(std::set<std::string>(onDisk.begin(), onDisk.end()).size(), 2u * kEach);
    for (KnowledgeBase* base : {&first, &second}) {
        runSync([&] { return base->refresh(); });
        EXPECT_EQ(base->getStats().totalSessions, 2 * kEach);
        EXPECT_EQ(base->getStats().totalClaims, 2 * kEach);
    }
    KnowledgeBase later(appData);
    init(later);
    EXPECT_EQ(later.getStats().totalClaims, 2 * kEach);
}

TEST_F(SharedFolderTest, ALoadedInstanceTakesInWhatAnotherStored) {
    KnowledgeBase window(appData);
    init(window);
    save(window, session("w1", 80, {claim("w1-c", atCosine(0.95))}));
    {
        KnowledgeBase ask(appData);
        init(ask);
        save(ask, session("a1", 90, {claim("a1-c", atCosine(0.9))}));
    }
    // The search looks for changes by itself.
    EXPECT_EQ(ids(search(window, atCosine(1))), (std::vector<std::string>{"w1-c", "a1-c"}));
    EXPECT_EQ(window.getStats().totalSessions, 2);

    {
        KnowledgeBase ask(appData);
        init(ask);
        save(ask, session("a1", 40, {claim("a1-new", atCosine(0.8))})); // the same session saved again
        save(ask, session("a2", 50, {claim("a2-c", atCosine(0.7))}));
    }
    // Only new and changed sessions are read: a claim file that was read before is not read again.
    test::writeFile(folder / "sessions" / "w1.json", "kaputt");
    runSync([&] { return window.refresh(); });
    const KnowledgeStats stats = window.getStats();
    EXPECT_EQ(sessionIds(stats.sessions), (std::vector<std::string>{"a2", "a1", "w1"}));
    EXPECT_EQ(stats.sessions[1].finalScore, 40);
    EXPECT_EQ(stats.totalClaims, 3);
    ASSERT_EQ(window.getSessionClaims("a1").size(), 1u);
    EXPECT_EQ(window.getSessionClaims("a1")[0].id, "a1-new");
    EXPECT_EQ(window.getSessionClaims("w1").size(), 1u);
    EXPECT_FALSE(logs.contains("sessions/w1.json"));

    // The window's own save keeps them all.
    save(window, session("w2", 70, {}));
    EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"w1", "a1", "a2", "w2"}));
    EXPECT_EQ(window.getStats().totalSessions, 4);
}

// A save takes the index from memory only while the file holds the bytes this process last read
// or wrote. What another process changed since stays, whether or not a refresh saw it, even an
// edit that keeps the file's length.
TEST_F(SharedFolderTest, ASaveKeepsWhatAnotherProcessChangedSinceTheLastRead) {
    KnowledgeBase window(appData);
    init(window);
    save(window, session("w1", 80, {claim("w1-c", atCosine(0.95))}));
    {
        KnowledgeBase ask(appData);
        init(ask);
        save(ask, session("a1", 90, {claim("a1-c", atCosine(0.9))}));
    }
    save(window, session("w2", 70, {claim("w2-c", atCosine(0.85))}));
    EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"w1", "a1", "w2"}));
    EXPECT_EQ(window.getStats().totalClaims, 3);

    std::string text = test::readFile(folder / "index.json");
    const std::string score = "\"finalScore\": 80";
    const auto at = text.find(score);
    ASSERT_NE(at, std::string::npos);
    text[at + score.size() - 1] = '1';
    test::writeFile(folder / "index.json", text);
    save(window, session("w3", 60, {}));
    const IndexContents written = readIndexFile(test::readFile(folder / "index.json"));
    ASSERT_EQ(sessionIds(written.index.sessions), (std::vector<std::string>{"w1", "a1", "w2", "w3"}));
    EXPECT_EQ(written.index.sessions[0].finalScore, 81);
    EXPECT_EQ(written.index.sessions[2].finalScore, 70);
    EXPECT_EQ(window.getStats().sessions.back().finalScore, 81);
    EXPECT_EQ(window.getStats().totalClaims, 3);
}

// The next session's search may start while the last one's save is still under way (a session
// shows its end before it is stored): it waits for the save, and sees the saved claims once, with
// what another process stored before.
TEST_F(SharedFolderTest, ASearchDuringASaveWaitsForIt) {
    KnowledgeBase window(appData);
    init(window);
    {
        KnowledgeBase ask(appData);
        init(ask);
        save(ask, session("other", 70, {claim("other-c", atCosine(0.8))}));
    }
    asio::io_context context;
    std::vector<KnowledgeHit> hits;
    asio::co_spawn(context, window.saveSession(session("mine", 90, {claim("mine-c", atCosine(0.95))})),
                   [](std::exception_ptr e) { EXPECT_FALSE(e); });
    asio::co_spawn(context, window.search(atCosine(1)), [&](std::exception_ptr e, std::vector<KnowledgeHit> found) {
        EXPECT_FALSE(e);
        hits = std::move(found);
    });
    context.run();
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"mine-c", "other-c"}));
    EXPECT_EQ(window.getSessionClaims("mine").size(), 1u);
    EXPECT_EQ(window.getStats().totalClaims, 2);
    EXPECT_EQ(sessionIds(window.getStats().sessions), (std::vector<std::string>{"mine", "other"}));
}

// A running process that takes in another process's session and finds its claim file damaged
// keeps it aside as a start would, once for every process.
TEST_F(SharedFolderTest, ALoadedInstanceKeepsADamagedClaimFileOfAnotherAside) {
    KnowledgeBase window(appData), other(appData);
    init(window);
    init(other);
    {
        KnowledgeBase ask(appData);
        init(ask);
        save(ask, session("a1", 90, {claim("a1-c", atCosine(0.9))}));
    }
    test::writeFile(folder / "sessions" / "a1.json", "kaputt");
    EXPECT_TRUE(search(window, atCosine(1)).empty());
    EXPECT_TRUE(search(other, atCosine(1)).empty());
    EXPECT_EQ(window.getStats().totalSessions, 1);
    EXPECT_EQ(other.getStats().totalSessions, 1);
    const auto warned = warningsAbout(logs, "sessions/a1.json");
    ASSERT_EQ(warned.size(), 1u);
    const auto aside = claimFilesKeptAside(folder / "sessions", "a1");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(warned[0].rfind("[KnowledgeStore] sessions/a1.json is not JSON (", 0), 0u) << warned[0];
    EXPECT_TRUE(warned[0].ends_with("; kept aside as " + aside[0] + "; the session has no claims")) << warned[0];
    EXPECT_EQ(test::readFile(folder / "sessions" / aside[0]), "kaputt");
}

TEST_F(SharedFolderTest, InitRemovesLeftTemporaryFilesAndAdoptsOrphans) {
    {
        KnowledgeBase base(appData);
        init(base);
        save(base, session("kept", 80, {claim("k", atCosine(1))}));
    }
    // What a process killed in the middle of a save leaves: its claim file renamed into place
    // without an index entry, and temporary files that were never renamed.
    writeOrphan();
    test::writeFile(leftIndexWrite, "{\"version\": 1, \"sess");
    test::writeFile(leftClaimWrite, "[");
    // Files of other names are not the knowledge base's writes.
    const std::vector<fs::path> others = {folder / "sessions" / "notes.tmp", folder / ".index.json.tmp",
                                          folder / ".index.json.1a2b3c4g.tmp"};
    for (const auto& other : others) test::writeFile(other, "x");

    KnowledgeBase base(appData);
    init(base);
    EXPECT_FALSE(fs::exists(leftIndexWrite));
    EXPECT_FALSE(fs::exists(leftClaimWrite));
    for (const auto& other : others) EXPECT_TRUE(fs::exists(other)) << other;
    EXPECT_TRUE(logs.contains("[KnowledgeStore] removed 2 temporary files that an interrupted write left",
                              log::Level::Warning));
    EXPECT_TRUE(logs.contains("are adopted into the index: orphan", log::Level::Warning));

    const IndexContents written = readIndexFile(test::readFile(folder / "index.json"));
    ASSERT_EQ(sessionIds(written.index.sessions), (std::vector<std::string>{"kept", "orphan"}));
    const KnowledgeSession& adopted = written.index.sessions[1];
    EXPECT_EQ(adopted.problem, "Verwaistes Problem");
    EXPECT_EQ(adopted.finalScore, 82);
    EXPECT_EQ(adopted.claimCount, 2);
    EXPECT_EQ(base.getStats().totalClaims, 3);
    EXPECT_EQ(ids(search(base, atCosine(1), 8, 0.85)), (std::vector<std::string>{"k", "o1", "o1"}));
}

// The repair at init and every save happen under the folder's lock: while another process holds
// it, nothing is changed on disk.
TEST_F(SharedFolderTest, RepairsAndSavesWaitForTheLock) {
    {
        KnowledgeBase base(appData);
        init(base);
        save(base, session("kept", 80, {claim("k", atCosine(1))}));
    }
    writeOrphan();
    test::writeFile(leftIndexWrite, "{");
    KnowledgeBase::Options briefly;
    briefly.lockWait = std::chrono::milliseconds(200);
    {
        FolderLock held(folder / ".lock", std::chrono::seconds(1));
        KnowledgeBase base(appData, briefly);
        init(base);
        EXPECT_TRUE(logs.contains(folderLockedMessage(folder), log::Level::Warning));
        EXPECT_TRUE(fs::exists(leftIndexWrite));
        EXPECT_EQ(idsOnDisk(), std::vector<std::string>{"kept"});
        EXPECT_EQ(base.getStats().totalSessions, 2); // the orphan is known for this run

        save(base, session("new", 90, {claim("d", atCosine(1))}));
        EXPECT_TRUE(logs.contains("[KnowledgeStore] Speichern fehlgeschlagen: " + folderLockedMessage(folder), log::Level::Error));
        EXPECT_FALSE(fs::exists(folder / "sessions" / "new.json"));
        EXPECT_EQ(idsOnDisk(), std::vector<std::string>{"kept"});
    }
    // The holder let go: the next start repairs.
    KnowledgeBase later(appData, briefly);
    init(later);
    EXPECT_FALSE(fs::exists(leftIndexWrite));
    EXPECT_EQ(idsOnDisk(), (std::vector<std::string>{"kept", "orphan"}));
}

// The browser's search: the trimmed text decides whether to filter, the untrimmed lower-cased text
// is what is looked for.
TEST(SessionsMatching, TrimmedTextDecidesUntrimmedTextIsSearched) {
    auto entry = [](std::string id, std::string problem) {
        KnowledgeSession session;
        session.id = std::move(id);
        session.problem = std::move(problem);
        return session;
    };
    const std::vector<KnowledgeSession> sessions = {entry("a", "Datenbank entlasten"), entry("b", "Wie teste ich die DATENBANK?"),
                                                    entry("c", "Ärger mit Übersetzungen")};
    const struct {
        const char* search;
        std::vector<std::string> found;
    } cases[] = {
        {"", {"a", "b", "c"}},
        {"  \t\u00a0", {"a", "b", "c"}},
        {"datenbank", {"a", "b"}},
        {" datenbank", {"b"}}, // "Datenbank" at the start has no blank before it
        {"ÄRGER", {"c"}},
        {"datenbank?", {"b"}},
        {"nirgends", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.search);
        std::vector<std::string> found;
        for (const auto& session : sessionsMatching(sessions, c.search)) found.push_back(session.id);
        EXPECT_EQ(found, c.found);
    }
}

} // namespace
} // namespace korrin::knowledge
