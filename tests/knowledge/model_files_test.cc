// The model files' download over real loopback HTTP: the fake model server plays the model hub
// and serves the encoder fixture, whole or with faults.
#include "knowledge/model_files.h"

#include "core/error.h"

#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace korrin::knowledge {
namespace {

using test::FakeModelServer;
using test::FakeReply;
using test::HubStorage;

// Downloads run against a fake server in the same process, and the tests then compare the target
// folder, the progress reports or the error text with the fixture's files. Replies are registered
// by path before ensureModelFiles is called, and sourceAt directs the download to that server. The
// failure cases replace the reply for one file and leave the others whole, so the folder shows how
// far the download came. Removal is tested on files written by hand, without a server.
const std::filesystem::path kFixture = KORRIN_ENCODER_FIXTURE;
const std::string kResolve = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";

std::string fixtureFile(const std::string& name) { return test::readFile(kFixture / name); }

// The fixture as the hub serves it: small files with their git blob id, the weights from
// large-file storage behind a redirect that carries their SHA-256 and size.
void serveFixture(FakeModelServer& server) {
    for (const char* name : {"config.json", "tokenizer_config.json", "vocab.txt"})
        server.whenPathHas(kResolve + name, test::hubFileReply(fixtureFile(name), HubStorage::Git));
    FakeReply stored = test::hubFileReply(fixtureFile("model.safetensors"), HubStorage::LargeFile);
    // The checksum and size headers move from the storage reply to the redirect, and the storage
    // reply keeps none. A download that looked only at the last reply of the chain would find
    // nothing to check the weights against.
    FakeReply redirect = FakeReply::error(302, "", "text/plain");
    redirect.headers = stored.headers;
    redirect.headers.emplace_back("Location", "/storage/model.safetensors");
    stored.headers.clear();
    server.whenPathHas(kResolve + "model.safetensors", redirect);
    server.whenPathHas("/storage/model.safetensors", stored);
}

// Only the hub's address is replaced. The rest of ModelSource keeps its defaults, which is why the
// requests still arrive under kResolve.
ModelSource sourceAt(const std::string& url) {
    ModelSource source;
    source.hubUrl = url;
    return source;
}

// Every file in the folder, so that a test sees leftovers of any name.
std::vector<std::string> filesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // With an error code, a folder that does not exist gives an empty list instead of an
    // exception. The sort is needed because directory iteration has no fixed order.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ModelFiles, FetchesTheMissingFilesAndReportsProgress) {
    test::TempHome home;
    FakeModelServer server;
    serveFixture(server);
    const auto folder = home.path() / "models" / "encoder";
    std::vector<ModelLoadProgress> reports;
    ensureModelFiles(folder, sourceAt(server.url()), [&](const ModelLoadProgress& p) { reports.push_back(p); });

    for (const auto& name : modelFileNames()) EXPECT_EQ(test::readFile(folder / name), fixtureFile(name)) << name;
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"config.json", "model.safetensors", "tokenizer_config.json", "vocab.txt"}));
    EXPECT_TRUE(missingModelFiles(folder).empty());
    // Each file: a first report while it arrives, and a last one when it is complete.
    const auto weights = fixtureFile("model.safetensors").size();
    std::vector<std::string> weightReports;
    for (const auto& p : reports)
        if (p.file == "model.safetensors") weightReports.push_back(p.describe());
    ASSERT_GE(weightReports.size(), 2u);
    // How many bytes have arrived at the first report depends on the transfer, so only the part
    // from the slash on is compared: "model.safetensors 4096/9000 bytes" would give "/9000 bytes".
    EXPECT_EQ(weightReports.front().substr(weightReports.front().find('/')), "/" + std::to_string(weights) + " bytes");
    EXPECT_EQ(weightReports.back(), "model.safetensors " + std::to_string(weights) + "/" + std::to_string(weights) + " bytes");
    EXPECT_EQ(reports.back().file, "model.safetensors");

    // Files in the cache are reported as done and not fetched again.
    server.clearRequests();
    // Both records are emptied so that the counts below belong to the second call alone.
    reports.clear();
    ensureModelFiles(folder, sourceAt(server.url()), [&](const ModelLoadProgress& p) { reports.push_back(p); });
    EXPECT_EQ(server.requestCount(), 0u);
    // One report for each of the four files. The weights come last, so index 3 must read the same
    // as the final report of the real download.
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[3].describe(), weightReports.back());
}

TEST(ModelFiles, AFailedDownloadLeavesNoFileBehind) {
    const std::string weights = fixtureFile("model.safetensors");
    const std::string config = fixtureFile("config.json");
    struct Case {
        const char* name;
        std::string path;
        FakeReply reply;
        std::string error; // empty: the download succeeds
    };
    // Sends half the weights and then closes the connection. With Length framing the HTTP client
    // itself sees that bytes are owed; with Close framing the end of the connection is a regular
    // end of the body, and only the size announced by the hub shows the loss.
    auto cut = [&](FakeReply::Framing framing) {
        FakeReply reply = test::hubFileReply(weights, HubStorage::LargeFile);
        reply.framing = framing;
        reply.fault = FakeReply::Fault::Close;
        // Integer division: of 9 bytes 4 would arrive and 5 remain, so the expected message below
        // computes the rest as size minus half, not as half again.
        reply.faultAfter = weights.size() / 2;
        reply.split = test::Split::every(4096);
        return reply;
    };
    // Changes a header only where the reply already has it. A name that is not there leaves the
    // reply as it was, and the case would then test nothing.
    auto withHeader = [](FakeReply reply, const std::string& name, const std::string& value) {
        for (auto& [header, text] : reply.headers)
            if (header == name) text = value;
        return reply;
    };
    // The body is 11 bytes longer than the weights, while X-Linked-Size is set back to their true
    // size. Close framing keeps the transfer itself from announcing the greater length.
    FakeReply longer = test::hubFileReply(weights + "extra bytes", HubStorage::LargeFile);
    longer = withHeader(longer, "X-Linked-Size", std::to_string(weights.size()));
    longer.framing = FakeReply::Framing::Close;
    // The lengths matter: 64 hex digits have the form of a SHA-256, 40 that of a git blob id. The
    // quotes belong to the ETag syntax.
    const std::string wrongSha256 = "\"" + std::string(64, 'a') + "\"";
    const std::string wrongBlobId = "\"" + std::string(40, 'b') + "\"";

    // The last case sends the same wrong blob id as the fourth, but marked weak with W/. It must
    // be ignored, not compared, so that download succeeds.
    std::vector<Case> cases = {
        {"connection cut, length announced", "model.safetensors", cut(FakeReply::Framing::Length),
         "model.safetensors: transfer closed with " + std::to_string(weights.size() - weights.size() / 2) +
             " bytes remaining to read"},
        {"connection cut, only the hub's size says so", "model.safetensors", cut(FakeReply::Framing::Close),
         "model.safetensors: received " + std::to_string(weights.size() / 2) + " of " + std::to_string(weights.size()) + " bytes"},
        {"wrong SHA-256", "model.safetensors",
         withHeader(test::hubFileReply(weights, HubStorage::LargeFile), "X-Linked-Etag", wrongSha256),
         "model.safetensors: checksum mismatch"},
        {"wrong git blob id", "config.json", withHeader(test::hubFileReply(config, HubStorage::Git), "ETag", wrongBlobId),
         "config.json: checksum mismatch"},
        {"more bytes than announced", "model.safetensors", longer,
         "model.safetensors: the hub sent more than the " + std::to_string(weights.size()) + " bytes it announced"},
        {"not on the hub", "vocab.txt", FakeReply::error(404, "Entry not found", "text/plain"),
         "vocab.txt: The requested URL returned error: 404"},
        {"a weak ETag is no checksum", "config.json", withHeader(test::hubFileReply(config, HubStorage::Git), "ETag", "W/" + wrongBlobId), ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempHome home;
        FakeModelServer server;
        // The faulty reply has to be registered before the fixture's, which covers the same path
        // again: the earlier registration must win, or the whole file would be served and no fault
        // would occur.
        server.whenPathHas(kResolve + c.path, c.reply);
        serveFixture(server);
        const auto folder = home.path() / "encoder";
        if (c.error.empty()) {
            ensureModelFiles(folder, sourceAt(server.url()), {});
            EXPECT_TRUE(missingModelFiles(folder).empty());
            continue;
        }
        EXPECT_KORRIN_ERROR(ensureModelFiles(folder, sourceAt(server.url()), {}), c.error);
        // The files before the failing one stay; nothing of the failing one does, under any name.
        const auto names = modelFileNames();
        // Cut in download order first, then sorted to match filesIn. config.json is fetched first,
        // so its failure leaves an empty folder; the weights are last, so theirs leaves the other
        // three files.
        std::vector<std::string> before(names.begin(), std::find(names.begin(), names.end(), c.path));
        std::sort(before.begin(), before.end());
        EXPECT_EQ(filesIn(folder), before);
    }
}

TEST(ModelFiles, StopEndsAStalledDownload) {
    test::TempHome home;
    FakeModelServer server;
    // Ten bytes of the body arrive and then nothing more, so the download has to notice the stop
    // flag while it waits for data.
    FakeReply stalled = test::hubFileReply(fixtureFile("config.json"), HubStorage::Git);
    stalled.fault = FakeReply::Fault::Stall;
    stalled.faultAfter = 10;
    server.whenPathHas(kResolve + "config.json", stalled);
    std::atomic<bool> stop = false;
    // Waiting for the request, and a little longer, puts the stop into the running transfer and
    // not before its start. The flag is atomic because this thread writes it while the download
    // reads it.
    std::thread stopper([&] {
        server.waitForRequests(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_KORRIN_ERROR(ensureModelFiles(home.path() / "encoder", sourceAt(server.url()), {}, &stop),
                        "config.json: the download was stopped");
    // Joined before the thread object goes out of scope, as destroying a joinable std::thread ends
    // the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(filesIn(home.path() / "encoder").empty());
}

TEST(ModelFiles, RemoveDeletesTheFilesAndUnfinishedDownloads) {
    test::TempHome home;
    const auto folder = home.path() / "encoder";
    test::writeFile(folder / "config.json", "{}");
    test::writeFile(folder / "model.safetensors", "weights");
    test::writeFile(folder / ".model.safetensors.a1b2c3d4.part", "half");
    // The .part file is deleted but not listed in the result. The folder can only disappear if
    // that file goes too.
    EXPECT_EQ(removeModelFiles(folder), (std::vector<std::string>{"config.json", "model.safetensors"}));
    EXPECT_FALSE(std::filesystem::exists(folder));
    // Removing again, now without a folder, is no error and reports nothing.
    EXPECT_TRUE(removeModelFiles(folder).empty());

    // A file that is not the model's keeps the folder.
    test::writeFile(folder / "vocab.txt", "[UNK]");
    test::writeFile(folder / "notes.txt", "mine");
    EXPECT_EQ(removeModelFiles(folder), (std::vector<std::string>{"vocab.txt"}));
    EXPECT_EQ(filesIn(folder), (std::vector<std::string>{"notes.txt"}));
}

TEST(ModelFiles, HubAddressAndProbe) {
    {
        // nullopt clears the variable, so the default hub applies whatever the environment of the
        // test run holds. The block ends this override before the next one begins.
        test::ScopedEnv hub("KORRIN_MODEL_HUB_URL", std::nullopt);
        EXPECT_EQ(ModelSource::fromEnvironment().fileUrl("vocab.txt"),
                  "https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main/vocab.txt");
    }
    FakeModelServer server;
    serveFixture(server);
    // The address gets a trailing slash on purpose. kResolve starts with one as well, and the URL
    // must not contain both.
    test::ScopedEnv hub("KORRIN_MODEL_HUB_URL", server.url() + "/");
    const auto source = ModelSource::fromEnvironment();
    EXPECT_EQ(source.fileUrl("config.json"), server.url() + kResolve + "config.json");
    EXPECT_EQ(modelHubProblem(source), std::nullopt);
    // The probe asks with HEAD, so no file content is transferred.
    EXPECT_EQ(server.lastRequest().method, "HEAD");
    // Position 0 means that the message starts with this text. If no problem were reported, the
    // search in the empty string would give npos and the check would fail.
    EXPECT_EQ(modelHubProblem(sourceAt("http://127.0.0.1:1")).value_or("").find("Failed to connect to 127.0.0.1 port 1"), 0u);
}

} // namespace
} // namespace korrin::knowledge
