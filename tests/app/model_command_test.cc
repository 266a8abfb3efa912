// `korrin model` as a user runs it: the real executable, with the fake model server playing the
// model hub and serving the encoder fixture (a tiny model of the real architecture).
#include "support/korrin_process.h"
#include "support/fake_model_server/fake_model_server.h"
#include "support/test_support.h"

#include <gtest/gtest.h>


namespace korrin {
namespace {

using test::FakeModelServer;
using test::FakeReply;
using test::HubStorage;

const std::filesystem::path kFixture = KORRIN_ENCODER_FIXTURE;
const std::string kResolve = "/sentence-transformers/all-MiniLM-L6-v2/resolve/main/";
const std::vector<std::string> kFiles = {"config.json", "tokenizer_config.json", "vocab.txt", "model.safetensors"};

using Result = test::KorrinRun;

class ModelCommand : public ::testing::Test {
protected:
    test::TempHome home;
    FakeModelServer server;
    test::ScopedEnv hub{"KORRIN_MODEL_HUB_URL", server.url()};
    const std::filesystem::path folder = home.path() / ".cache" / "korrin" / "models" / "all-MiniLM-L6-v2";

    // Runs `korrin ARGS` (on a pseudo-terminal when asked); a run that hangs ends after 30 s.
    Result run(const std::string& arguments, bool terminal = false) {
        return test::runKorrin(arguments, home.path(), {.timeoutSeconds = 30, .terminal = terminal});
    }

    void serveFixture() {
        for (const auto& name : kFiles)
            server.whenPathHas(kResolve + name, test::hubFileReply(test::readFile(kFixture / name),
                                                                   name == "model.safetensors" ? HubStorage::LargeFile : HubStorage::Git));
    }

    std::string size(const std::string& name) { return std::to_string(std::filesystem::file_size(kFixture / name)); }

    // The status lines of the files, all missing or all with the fixture's sizes.
    std::string fileLines(bool present) {
        std::string lines;
        for (const auto& name : kFiles) {
            std::string padded = name + std::string(22 - name.size(), ' ');
            lines += "  " + padded + (present ? size(name) + " bytes" : "missing") + "\n";
        }
        return lines;
    }
};

TEST_F(ModelCommand, StatusWithoutFilesOrHubNamesTheFallbackAndWhy) {
    test::ScopedEnv noHub("KORRIN_MODEL_HUB_URL", "http://127.0.0.1:1");
    auto result = run("model status");
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string expected = "Model cache: " + folder.string() + "\n" + fileLines(false) +
                                 "Embedder: the HashingEmbedder fallback (256 components): model files are missing and the "
                                 "model hub http://127.0.0.1:1 cannot be reached (Failed to connect to 127.0.0.1 port 1";
    EXPECT_EQ(result.out.substr(0, expected.size()), expected);
    EXPECT_TRUE(result.out.ends_with(").\n")) << result.out;
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 6);
}

TEST_F(ModelCommand, DownloadStatusAndRemove) {
    serveFixture();
    auto status = run("model status");
    EXPECT_EQ(status.out, "Model cache: " + folder.string() + "\n" + fileLines(false) +
                              "Embedder: the sentence encoder all-MiniLM-L6-v2, once a session has fetched the missing "
                              "files from " + server.url() + " (or run `korrin model download`); should that fail, the "
                              "HashingEmbedder fallback (256 components).\n");

    auto download = run("model download");
    EXPECT_EQ(download.status, 0) << download.err;
    std::string expected = "Fetching 4 file(s) from " + server.url() + " into " + folder.string() + "\n";
    for (const auto& name : kFiles) expected += name + ": " + size(name) + " bytes\n";
    EXPECT_EQ(download.out, expected + "Sessions will use the sentence encoder all-MiniLM-L6-v2 (20 components).\n");
    for (const auto& name : kFiles) EXPECT_EQ(test::readFile(folder / name), test::readFile(kFixture / name)) << name;

    EXPECT_EQ(run("model status").out, "Model cache: " + folder.string() + "\n" + fileLines(true) +
                                           "Embedder: the sentence encoder all-MiniLM-L6-v2 (20 components): its files "
                                           "are in the model cache and load.\n");
    server.clearRequests();
    EXPECT_EQ(run("model download").out, "All model files are in " + folder.string() +
                                              ".\nSessions will use the sentence encoder all-MiniLM-L6-v2 (20 components).\n");
    EXPECT_EQ(server.requestCount(), 0u);

    auto removed = run("model remove");
    EXPECT_EQ(removed.status, 0);
    EXPECT_EQ(removed.out, "Removed config.json, tokenizer_config.json, vocab.txt, model.safetensors from " + folder.string() + ".\n");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(run("model remove").out, "No model files in " + folder.string() + ".\n");
}

TEST_F(ModelCommand, DownloadShowsAProgressBarOnATerminal) {
    serveFixture();
    auto result = run("model download", true);
    EXPECT_EQ(result.status, 0) << result.out;
    const std::string weights = size("model.safetensors");
    // The weights' line is redrawn in place and ends full.
    EXPECT_NE(result.out.find("\rmodel.safetensors      [" + std::string(30, '#') + "] 100%"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("Sessions will use the sentence encoder all-MiniLM-L6-v2 (20 components)."), std::string::npos);
}

TEST_F(ModelCommand, FailuresAreClearAndLeaveNoPartialFile) {
    const std::string weights = test::readFile(kFixture / "model.safetensors");
    FakeReply cut = test::hubFileReply(weights, HubStorage::LargeFile);
    cut.fault = FakeReply::Fault::Close;
    cut.faultAfter = weights.size() / 2;
    cut.split = test::Split::every(4096);
    server.whenPathHas(kResolve + "model.safetensors", cut);
    serveFixture();
    auto result = run("model download");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "model download: model.safetensors: transfer closed with " +
                              std::to_string(weights.size() - weights.size() / 2) + " bytes remaining to read\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"config.json", "tokenizer_config.json", "vocab.txt"}));

    // Files that are there but do not load: status says so, download names it.
    test::writeFile(folder / "model.safetensors", "not weights");
    auto status = run("model status");
    EXPECT_NE(status.out.find("Embedder: the HashingEmbedder fallback (256 components): the cached model files do not load ("),
              std::string::npos)
        << status.out;
    auto again = run("model download");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err.rfind("model download: the files do not load: ", 0), 0u) << again.err;
}

} // namespace
} // namespace korrin
