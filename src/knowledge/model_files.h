#pragma once
// The sentence encoder's files in the model cache, and their download from the public model hub.
// Model files are read from the cache only, and only the downloader writes there. A file is
// fetched into a temporary file beside its final name and renamed only when it is complete and
// checked (its size, and the hub's checksum where the hub gives one), so a cut or corrupt download
// is never used.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korrin::knowledge {

// One progress report of the model load: a file being fetched, or found in the cache.
struct ModelLoadProgress {
    std::string file;
    std::uint64_t bytesDone = 0;
    std::optional<std::uint64_t> bytesTotal;

    // "model.safetensors 1048576/90868376 bytes"
    std::string describe() const;
};

using ProgressCallback = std::function<void(const ModelLoadProgress&)>;

// Where the files come from: a repository of the hub at a revision. The hub's address is
// https://huggingface.co unless KORRIN_MODEL_HUB_URL names another (tests, mirrors).
struct ModelSource {
    std::string hubUrl;
    std::string repository = "sentence-transformers/all-MiniLM-L6-v2";
    std::string revision = "main";

    static ModelSource fromEnvironment();
    std::string fileUrl(const std::string& name) const;
};

// The files an encoder needs, in the order they are fetched.
const std::vector<std::string>& modelFileNames();

// Where the model's files are kept: <model cache>/all-MiniLM-L6-v2.
std::filesystem::path sentenceEncoderDirectory();

// The names of the files that are missing from the folder.
std::vector<std::string> missingModelFiles(const std::filesystem::path& folder);

// Reports every file already in the folder (as done) and fetches the missing ones, reporting
// their progress. Blocking: run it off the engine thread. Setting `stop` ends a transfer within
// about a second. Throws Error naming the file and the reason (network, HTTP status, size,
// checksum, disk); files fetched before the failure stay.
void ensureModelFiles(const std::filesystem::path& folder, const ModelSource& source, const ProgressCallback& progress,
                      const std::atomic<bool>* stop = nullptr);

// Deletes the model's files and unfinished downloads from the folder, and the folder when it is
// then empty. Gives the names of the model files it deleted. Throws Error when one cannot go.
std::vector<std::string> removeModelFiles(const std::filesystem::path& folder);

// Asks the hub for the first model file without fetching it: none when it answers, else why not.
std::optional<std::string> modelHubProblem(const ModelSource& source);

} // namespace korrin::knowledge
