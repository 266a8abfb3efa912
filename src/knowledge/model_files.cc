/*
 * Fetches the model's files from an HTTP hub into a local folder, lists which are missing, deletes
 * them again and tests whether the hub answers. ensureModelFiles runs the missing names through
 * downloadOne one after another; each goes to a temporary file in the same folder, is checked
 * against what the response headers announced, and is then renamed to its final name. During a
 * transfer the curl callbacks share one Transfer, through which headers, byte counts and failure
 * causes reach downloadOne. prepareCurl has to run before a request is opened. Failures are thrown
 * as Error, except in modelHubProblem, which returns a failed request as text.
 */
#include "knowledge/model_files.h"

#include "core/error.h"
#include "core/id.h"
#include "core/paths.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace korrin::knowledge {
namespace {

constexpr const char* kDefaultHub = "https://huggingface.co";
constexpr const char* kModelName = "all-MiniLM-L6-v2";
// Progress of one file is reported at most this often (and always at its start and end).
constexpr auto kReportInterval = std::chrono::milliseconds(200);

// The unsigned char parameter keeps bytes above 0x7F from reaching std::tolower as negative
// values, which would be undefined behaviour.
std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A header value without its surrounding blanks and quotes, in lower case; weak records that it
// carried the W/ mark.
struct HeaderValue {
    std::string text;
    bool weak = false;
};

// The order matters: line end and blanks go first, then the weak mark, then the quotes, which are
// at the ends only by then. For example, a space, W/"ABC" and CR LF become the text abc with weak
// set.
HeaderValue headerValue(std::string text) {
    HeaderValue value;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::size_t start = text.find_first_not_of(' ');
    // For an empty value find_first_not_of gives npos, and substr(npos) would throw.
    text = start == std::string::npos ? "" : text.substr(start);
    if (text.starts_with("W/")) {
        value.weak = true;
        text = text.substr(2);
    }
    // The length test keeps a single quote character from being taken for both the opening and the
    // closing one.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
    value.text = lowerAscii(text);
    return value;
}

// What the hub says about a file. For files kept in large-file storage it names the SHA-256 of
// the content (X-Linked-Etag) and the size (X-Linked-Size) in its redirect to the storage; for
// other files the ETag is the git blob id.
struct HubHeaders {
    HeaderValue etag;
    std::string linkedEtag;
    std::uint64_t linkedSize = 0;
    std::uint64_t contentLength = 0;

    // Zero means that no size was announced, and the size checks are then skipped. The linked size
    // wins because the content length may be that of the redirect's own short body: with a linked
    // size of 90000 and a content length of 1000 the answer is 90000.
    std::uint64_t expectedSize() const { return linkedSize ? linkedSize : contentLength; }
};

// The state of one download, handed to the curl callbacks as their user pointer. It owns nothing:
// downloadOne closes the file, and the callback and stop flag it points to must outlive the
// transfer.
struct Transfer {
    std::FILE* out = nullptr;
    HubHeaders headers;
    std::uint64_t written = 0;
    bool writeFailed = false;
    // Kept at the moment of failure, because later calls may overwrite errno before the message is
    // built.
    int writeErrno = 0;
    bool tooLong = false;
    std::string file;
    const ProgressCallback* progress = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::chrono::steady_clock::time_point lastReport;
    // Until this is set, lastReport holds no real time and must not be compared.
    bool reported = false;
};

// curl calls this for each header line of each response, redirects included. The data has no
// terminating zero, hence the copy by length, and returning any other number than size * count
// would make curl abort the transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect) begins; the linked values of the first one stay.
        t->headers.etag = {};
        t->headers.contentLength = 0;
        return size * count;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon.
    if (colon == std::string::npos) return size * count;
    auto name = lowerAscii(line.substr(0, colon));
    auto value = headerValue(line.substr(colon + 1));
    if (name == "etag") t->headers.etag = value;
    else if (name == "x-linked-etag") t->headers.linkedEtag = value.text;
    else if (name == "x-linked-size") t->headers.linkedSize = std::strtoull(value.text.c_str(), nullptr, 10);
    else if (name == "content-length") t->headers.contentLength = std::strtoull(value.text.c_str(), nullptr, 10);
    return size * count;
}

void report(Transfer& t) {
    if (!t.progress || !*t.progress) return;
    auto now = std::chrono::steady_clock::now();
    // The first call passes at once. After a report at 0 ms, a chunk at 150 ms is skipped and one
    // at 200 ms is reported.
    if (t.reported && now - t.lastReport < kReportInterval) return;
    const auto expected = t.headers.expectedSize();
    // The complete file is reported once, after it has been checked.
    if (expected && t.written == expected) return;
    t.reported = true;
    t.lastReport = now;
    (*t.progress)(ModelLoadProgress{t.file, t.written, expected ? std::optional(expected) : std::nullopt});
}

// Returning fewer bytes than were offered makes curl end the transfer with a general write error;
// the flags set here tell downloadOne the actual cause.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // More than the hub announced is never a good file; stop before it fills the disk.
    const auto expected = t->headers.expectedSize();
    // The test comes before writing, so nothing of the excess chunk reaches the file. With 1000
    // bytes expected and 900 written, a chunk of 100 is accepted and one of 200 ends the transfer.
    if (expected && t->written + bytes > expected) {
        t->tooLong = true;
        return 0;
    }
    if (std::fwrite(data, 1, bytes, t->out) != bytes) {
        t->writeFailed = true;
        t->writeErrno = errno;
        return 0;
    }
    t->written += bytes;
    report(*t);
    return bytes;
}

// A non-zero result makes curl stop with CURLE_ABORTED_BY_CALLBACK. curl also calls this while no
// data arrives, so a stalled transfer can be stopped too; the flag is atomic because another
// thread may set it.
int onTransferInfo(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stop && t->stop->load() ? 1 : 0;
}

// Hashes the prefix followed by the file's content, read in pieces of 1 MiB so that a large file
// is never held in memory whole. The result is lower-case hex, which compares directly with the
// lower-cased header values.
std::string digestHex(const std::filesystem::path& file, const EVP_MD* algorithm, const std::string& prefix) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) throw Error("Cannot compute a checksum");
    EVP_DigestUpdate(context.get(), prefix.data(), prefix.size());
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!in) throw Error("Cannot read " + file.string() + ": " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get())) EVP_DigestUpdate(context.get(), buffer.data(), n);
    // fread returns 0 both at the end and on an error; without this test a partly read file would
    // yield a digest of its beginning.
    if (std::ferror(in.get())) throw Error("Cannot read " + file.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // High half first: the byte 0xA7 becomes "a7".
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

// The length tells the digests apart: 64 digits for SHA-256, 40 for SHA-1.
bool isHex(const std::string& text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Checks the downloaded file against what the hub announced; throws Error when it differs. A weak
// ETag promises no particular bytes and is no checksum.
void verify(const std::filesystem::path& temp, const std::string& name, const HubHeaders& headers, std::uint64_t written) {
    // The size comes first, as it needs no reading of the file. Of the tags at most one is used,
    // the linked one before the ETag of the last response; a tag of another shape is not compared.
    const auto expected = headers.expectedSize();
    if (expected && written != expected)
        throw Error(name + ": received " + std::to_string(written) + " of " + std::to_string(expected) + " bytes");
    const auto& etag = headers.etag;
    if (isHex(headers.linkedEtag, 64)) {
        if (digestHex(temp, EVP_sha256(), "") != headers.linkedEtag) throw Error(name + ": checksum mismatch");
    } else if (!etag.weak && isHex(etag.text, 40)) {
        // A git blob id: SHA-1 of "blob <size>\0" and the content.
        std::string prefix = "blob " + std::to_string(written);
        // Appended on its own because a zero inside a string literal would end the text there. For
        // 612 bytes the prefix is "blob 612" and one zero byte.
        prefix.push_back('\0');
        if (digestHex(temp, EVP_sha1(), prefix) != etag.text) throw Error(name + ": checksum mismatch");
    } else if (!etag.weak && isHex(etag.text, 64)) {
        if (digestHex(temp, EVP_sha256(), "") != etag.text) throw Error(name + ": checksum mismatch");
    }
}

// A rename is lasting only once the folder itself has been synced. This is best effort: a folder
// that cannot be opened is passed over, since the file is already in place.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The static runs curl_global_init once, even when several threads arrive together. A failure is
// remembered as well, so later calls throw without another attempt.
void prepareCurl() {
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!initialised) throw Error("Cannot start the HTTP client");
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Sets what downloads and the hub test have in common. errorText must hold CURL_ERROR_SIZE bytes
// and outlive the handle, so callers declare it before the handle.
CurlHandle openRequest(const std::string& url, char* errorText) {
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Error("Cannot start the HTTP client");
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Turns HTTP statuses from 400 on into a curl error; otherwise an error page would be stored
    // as the file's content.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "korrin");
    return curl;
}

void downloadOne(const std::filesystem::path& folder, const std::string& name, const ModelSource& source,
                 const ProgressCallback& progress, const std::atomic<bool>* stop) {
    const auto target = folder / name;
    // A name of its own, so that two downloads at once never write into each other's file.
    const auto temp = folder / ("." + name + "." + generateId().substr(0, 8) + ".part");

    Transfer transfer;
    transfer.file = name;
    transfer.progress = &progress;
    transfer.stop = stop;
    // The x makes fopen fail if the name already exists, instead of emptying a file that another
    // download is writing.
    transfer.out = std::fopen(temp.c_str(), "wbx");
    if (!transfer.out) throw Error(name + ": cannot write " + temp.string() + ": " + std::strerror(errno));

    char errorText[CURL_ERROR_SIZE] = {0};
    auto curl = openRequest(source.fileUrl(name), errorText);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    // curl leaves the transfer-info callback uncalled unless this is switched off, and the stop
    // flag would then go unnoticed.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, onTransferInfo);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    // A stalled transfer (under 1 byte per second for a minute) fails instead of hanging.
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
    CURLcode code = curl_easy_perform(curl.get());
    // fflush hands the buffered bytes to the system and fsync puts them on disk, both before the
    // rename, so that the final name does not come to stand for content that a crash can still
    // lose.
    const int flushError = std::fflush(transfer.out) == 0 && ::fsync(fileno(transfer.out)) == 0 ? 0 : errno;
    const int closeError = std::fclose(transfer.out) == 0 ? 0 : errno;
    try {
        // writeFailed and tooLong also appear in code as a write error, so they are tested first
        // to give the precise message.
        if (transfer.writeFailed) throw Error(name + ": cannot write " + temp.string() + ": " + std::strerror(transfer.writeErrno));
        if (transfer.tooLong) throw Error(name + ": the hub sent more than the " + std::to_string(transfer.headers.expectedSize()) + " bytes it announced");
        if (code == CURLE_ABORTED_BY_CALLBACK) throw Error(name + ": the download was stopped");
        if (code != CURLE_OK)
            throw Error(name + ": " + (errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code))));
        if (flushError || closeError) throw Error(name + ": cannot write " + temp.string() + ": " + std::strerror(flushError ? flushError : closeError));
        verify(temp, name, transfer.headers, transfer.written);
        // Both paths lie in one folder, so the rename replaces the target in one step and readers
        // never see a half-written file under the final name.
        std::filesystem::rename(temp, target);
    } catch (...) {
        // The error_code form does not throw, so a failed removal cannot replace the error being
        // passed on.
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw;
    }
    syncFolder(folder);
    if (progress) progress(ModelLoadProgress{name, transfer.written, transfer.written});
}

bool isUnfinishedDownload(const std::string& fileName) {
    if (!fileName.starts_with(".") || !fileName.ends_with(".part")) return false;
    const auto& names = modelFileNames();
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return fileName.starts_with("." + name + "."); });
}

} // namespace

// Gives "vocab.txt 100/200 bytes", or "vocab.txt 100 bytes" when the total is unknown.
std::string ModelLoadProgress::describe() const {
    std::string text = file + " " + std::to_string(bytesDone);
    if (bytesTotal) text += "/" + std::to_string(*bytesTotal);
    return text + " bytes";
}

// An unset or empty variable selects the default hub. Trailing slashes are cut because fileUrl
// adds its own.
ModelSource ModelSource::fromEnvironment() {
    ModelSource source;
    const char* hub = std::getenv("KORRIN_MODEL_HUB_URL");
    source.hubUrl = hub && hub[0] ? hub : kDefaultHub;
    while (source.hubUrl.size() > 1 && source.hubUrl.back() == '/') source.hubUrl.pop_back();
    return source;
}

std::string ModelSource::fileUrl(const std::string& name) const {
    return hubUrl + "/" + repository + "/resolve/" + revision + "/" + name;
}

// The order counts: files are reported and downloaded in it, and modelHubProblem asks for the
// first.
const std::vector<std::string>& modelFileNames() {
    static const std::vector<std::string> names = {"config.json", "tokenizer_config.json", "vocab.txt", "model.safetensors"};
    return names;
}

std::filesystem::path sentenceEncoderDirectory() { return paths::modelCacheDir() / kModelName; }

// A path that cannot be examined counts as missing instead of throwing. Content is not looked at;
// downloadOne gives a file its final name only after checking it.
std::vector<std::string> missingModelFiles(const std::filesystem::path& folder) {
    std::vector<std::string> missing;
    for (const auto& name : modelFileNames()) {
        std::error_code error;
        if (!std::filesystem::is_regular_file(folder / name, error)) missing.push_back(name);
    }
    return missing;
}

// Files already present are reported as complete first, then the missing ones are fetched in list
// order. If one fails, those fetched before it stay, so the next call continues from there.
void ensureModelFiles(const std::filesystem::path& folder, const ModelSource& source, const ProgressCallback& progress,
                      const std::atomic<bool>* stop) {
    const auto missing = missingModelFiles(folder);
    for (const auto& name : modelFileNames()) {
        if (std::find(missing.begin(), missing.end(), name) != missing.end()) continue;
        std::error_code error;
        const auto size = std::filesystem::file_size(folder / name, error);
        if (!error && progress) progress(ModelLoadProgress{name, size, size});
    }
    // A complete folder returns here, before curl is started, and so works without a network.
    if (missing.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw Error("Cannot create the model folder " + folder.string() + ": " + error.message());
    prepareCurl();
    for (const auto& name : missing) downloadOne(folder, name, source, progress, stop);
}

// Returns the model files it deleted; leftovers of unfinished downloads are deleted but not
// listed. Other files stay, and the folder itself goes only when nothing is left in it.
std::vector<std::string> removeModelFiles(const std::filesystem::path& folder) {
    std::vector<std::string> removed;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return removed;
    auto removeOne = [&](const std::filesystem::path& file) {
        std::error_code failure;
        // remove also returns false, without an error, when the file is already gone; that is no
        // failure here.
        if (!std::filesystem::remove(file, failure) && failure)
            throw Error("Cannot remove " + file.string() + ": " + failure.message());
    };
    for (const auto& name : modelFileNames()) {
        if (!std::filesystem::exists(folder / name, error)) continue;
        removeOne(folder / name);
        removed.push_back(name);
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (isUnfinishedDownload(entry.path().filename().string())) removeOne(entry.path());
    if (std::filesystem::is_empty(folder, error)) std::filesystem::remove(folder, error);
    return removed;
}

// Returns nothing when the hub answers for the first model file, otherwise the reason as text. The
// request asks for headers alone, and the limit of 15 seconds covers the whole exchange, redirects
// included.
std::optional<std::string> modelHubProblem(const ModelSource& source) {
    prepareCurl();
    const auto& name = modelFileNames().front();
    char errorText[CURL_ERROR_SIZE] = {0};
    auto curl = openRequest(source.fileUrl(name), errorText);
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 15L);
    CURLcode code = curl_easy_perform(curl.get());
    if (code == CURLE_OK) return std::nullopt;
    // curl does not fill the buffer for every error; when it is empty, the general text for the
    // code is used.
    return errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(code));
}

} // namespace korrin::knowledge
