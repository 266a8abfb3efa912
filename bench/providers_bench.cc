// Streaming cost of the providers: 100,000 small events of each wire format from the fake model
// server (a separate process) through `chat` to a consumer that only counts, side by side with
// `curl -N` reading the same stream into /dev/null. Reports chunks per second and CPU time per
// chunk, and for `chat` the CPU time per chunk early in the stream (from chunk 10) and at its end
// (up to chunk 100,000), which must be the same: the cost of a chunk may not grow with the reply.
// `chat` reads the token counts as the engine has it do.

#include "core/engine_loop.h"
#include "core/error.h"
#include "providers/chat_provider.h"
#include "providers/stream_line_reader.h"
#include "settings/app_settings.h"
#include "support/fake_model_server/fake_model_server.h"

#include <asio/this_coro.hpp>
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Length of every measured stream. The server script repeats its event this many times, chatStream
// rejects a run that counts another number, and the per-chunk figures divide by it, so these stay
// equal only through this one constant.
constexpr int kEvents = 100000;
// Chunks in each of the two CPU windows of chatStream: 10 to 5,010 and 95,000 to 100,000. The
// counter names there spell these bounds out, so a change here or to kEvents has to be carried
// into them.
constexpr int kWindow = 5000;

// One request as curl sends it: the path is appended to the server's URL and the body is posted as
// it stands, apart from the user text. chatStream takes only the provider name from here, since
// `chat` builds its own request.
struct Format {
    const char* provider;
    const char* path;
    const char* body;
};

// The position in this table is the benchmark's first argument, and streamLineReader indexes two
// parallel arrays with the same number, so the order must match in all three places. Each body
// holds "Hallo" exactly once, which curlCpuSeconds searches for and replaces.
const Format kFormats[] = {
    {"Claude", "/v1/messages", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
    {"OpenAI", "/v1/chat/completions", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
    {"Gemini", "/v1beta/models/m:streamGenerateContent?alt=sse", R"({"contents":[{"role":"user","parts":[{"text":"Hallo"}]}]})"},
    {"Ollama", "/api/chat", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hallo"}]})"},
};

// The fake model server as its own process, so that its work is not counted as ours.
class ServerProcess {
public:
    // Writes the script, starts the server and blocks until it prints its first line, which ends
    // in the URL. Once the constructor returns, m_url is set and requests can be sent.
    ServerProcess() {
        // The process id in the name keeps two runs at the same time from overwriting each other's
        // script.
        const std::string script = "/tmp/korrin-providers-bench-" + std::to_string(::getpid()) + ".json";
        FILE* file = std::fopen(script.c_str(), "w");
        // "Hallo": one network write per event, as a service sends tokens. "Block": the same events
        // in 64 KB writes, which measures the parsing alone. "kurz": one event, for curl's start-up.
        std::fprintf(file,
                     R"({"default":{"texts":["Wort "],"repeat":%d},"replies":[)"
                     R"({"match":{"user":"Block"},"reply":{"texts":["Wort "],"repeat":%d,"split":{"every":65536}}},)"
                     R"({"match":{"user":"kurz"},"reply":{"texts":["Wort "]}}]})",
                     kEvents, kEvents);
        // Closing flushes the script to disk before the child is started to read it.
        std::fclose(file);
        int output[2];
        if (::pipe(output) != 0) throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::execl(KORRIN_FAKE_SERVER_BINARY, KORRIN_FAKE_SERVER_BINARY, "--script", script.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(output[1]);
        // The parent has already closed its copy of the write end, so if the child dies without
        // printing, fgets sees the end of the pipe and returns null rather than waiting forever.
        FILE* lines = ::fdopen(output[0], "r");
        char line[256] = {};
        if (!std::fgets(line, sizeof line, lines)) throw std::runtime_error("the fake model server did not start");
        std::string announced = line;
        m_url = announced.substr(announced.rfind(' ') + 1);
        m_url.pop_back();
        std::fclose(lines);
        // The script is deleted only after the announcement, which relies on the server having
        // read it by then.
        std::remove(script.c_str());
    }
    // Asks the server to end and then waits for it, so no zombie or running server is left behind.
    ~ServerProcess() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    const std::string& url() const { return m_url; }

private:
    pid_t m_pid = -1;
    std::string m_url;
};

// Started by the first call and shared by all benchmarks; as a function-local static it is
// destroyed at normal exit, which stops the process.
ServerProcess& server() {
    static ServerProcess process;
    return process;
}

// CPU time of all threads of this process together, without child processes. Only the difference
// of two readings is used.
double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Sums while the rounds run, then means once they are divided by the number of rounds. The curl
// benchmark leaves the early and late fields at 0.
struct Figures {
    double chunksPerSecond = 0;
    double cpuNsPerChunk = 0;
    double cpuNsEarly = 0;
    double cpuNsLate = 0;
};
// Results by keyOf, written at the end of a successful benchmark and joined by main into one
// table. A repeated run of the same benchmark replaces its earlier entry.
std::map<std::string, Figures> g_chat;
std::map<std::string, Figures> g_curl;

// Points every provider at the fake server, so only activeProvider decides which wire format is
// used.
korrin::settings::AppSettings settingsFor(const std::string& provider) {
    auto config = korrin::settings::AppSettings::defaults();
    config.activeProvider = provider;
    // This is a copy, so the edited entries take effect only when they are assigned back after the
    // loop.
    auto configs = *config.providerConfigs;
    for (auto& [name, entry] : configs.entries()) {
        entry.apiKey = "sk-bench";
        entry.baseUrl = server().url();
    }
    config.providerConfigs = configs;
    const auto port = server().url().substr(server().url().rfind(':') + 1);
    config.ollamaConfig = korrin::settings::OllamaConfig::defaults();
    config.ollamaConfig->host = "127.0.0.1";
    config.ollamaConfig->port = std::stoll(port);
    return config;
}

// The second argument picks the reply through the text the script matches on: 1 sends "Block" for
// the 64 KB writes, 0 sends "Hallo", which matches no rule and gets the default reply.
const char* userTextOf(const benchmark::State& state) { return state.range(1) ? "Block" : "Hallo"; }
// Both benchmarks must build the same key for the same arguments, for example "Claude" for {0, 0}
// and "Claude 64K" for {0, 1}, or main finds no pair to compare.
std::string keyOf(const benchmark::State& state) {
    return std::string(kFormats[state.range(0)].provider) + (state.range(1) ? " 64K" : "");
}

void chatStream(benchmark::State& state) {
    const Format& format = kFormats[state.range(0)];
    const auto config = settingsFor(format.provider);
    Figures figures;
    int rounds = 0;
    for (auto _ : state) {
        double early0 = 0, early1 = 0, late0 = 0, late1 = 0;
        const double cpuStart = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        // runSync returns once the coroutine has finished, so the clock readings around it cover
        // creating the provider, the request and the whole stream.
        const int counted = korrin::runSync<int>([&]() -> asio::awaitable<int> {
            auto provider = korrin::providers::createProvider(config, co_await asio::this_coro::executor);
            std::vector<korrin::providers::ChatMessage> messages = {korrin::providers::userMessage(userTextOf(state))};
            // As the engine calls it: with a sink for the token counts, which the reader looks for
            // in every event.
            korrin::providers::ChatOptions options;
            options.usage = std::make_shared<korrin::providers::RequestUsage>();
            auto stream = provider->chat(std::move(messages), options);
            int chunks = 0;
            while (auto chunk = co_await stream.next()) {
                ++chunks;
                // The first ten chunks stay outside the early window, which keeps connection
                // set-up and first allocations out of it.
                if (chunks == 10) early0 = processCpuSeconds();
                if (chunks == 10 + kWindow) early1 = processCpuSeconds();
                if (chunks == kEvents - kWindow) late0 = processCpuSeconds();
                if (chunks == kEvents) late1 = processCpuSeconds();
            }
            co_return chunks;
        });
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double cpu = processCpuSeconds() - cpuStart;
        // A short stream would also spoil the late window: ending at chunk 97,000, late0 would be
        // set but late1 still 0, giving a negative cost. Returning here stores nothing, so the
        // format gets no row in the table.
        if (counted != kEvents) {
            state.SkipWithError(("counted " + std::to_string(counted) + " chunks").c_str());
            return;
        }
        state.SetIterationTime(wall);
        figures.chunksPerSecond += kEvents / wall;
        // Seconds to nanoseconds per chunk: 0.2 s of CPU over 100,000 chunks is 2,000 ns.
        figures.cpuNsPerChunk += cpu * 1e9 / kEvents;
        figures.cpuNsEarly += (early1 - early0) * 1e9 / kWindow;
        figures.cpuNsLate += (late1 - late0) * 1e9 / kWindow;
        ++rounds;
    }
    figures.chunksPerSecond /= rounds;
    figures.cpuNsPerChunk /= rounds;
    figures.cpuNsEarly /= rounds;
    figures.cpuNsLate /= rounds;
    state.counters["chunks_per_s"] = figures.chunksPerSecond;
    state.counters["cpu_ns_per_chunk"] = figures.cpuNsPerChunk;
    state.counters["cpu_ns_chunks_10_to_5010"] = figures.cpuNsEarly;
    state.counters["cpu_ns_chunks_95k_to_100k"] = figures.cpuNsLate;
    g_chat[keyOf(state)] = figures;
}

// CPU seconds (user + system) of one `curl -N` run that reads the reply into /dev/null.
double curlCpuSeconds(const Format& format, const std::string& userText, double& wall) {
    std::string body = format.body;
    // Both texts select a reply in the server's script; putting "Hallo" back in leaves the body
    // unchanged.
    body.replace(body.find("Hallo"), 5, userText);
    const std::string url = server().url() + format.path;
    const auto started = std::chrono::steady_clock::now();
    pid_t child = ::fork();
    if (child == 0) {
        ::execlp("curl", "curl", "-N", "-s", "-o", "/dev/null", "-H", "content-type: application/json", "--data-binary",
                 body.c_str(), url.c_str(), nullptr);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Exit code 127 from the child means curl could not be executed, so a missing curl ends up
    // here too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed");
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void curlStream(benchmark::State& state) {
    const Format& format = kFormats[state.range(0)];
    Figures figures;
    int rounds = 0;
    for (auto _ : state) {
        double wall = 0, startupWall = 0;
        const double cpu = curlCpuSeconds(format, userTextOf(state), wall);
        // A one-event reply measures what curl spends on starting up; it is not per chunk.
        const double startup = curlCpuSeconds(format, "kurz", startupWall);
        state.SetIterationTime(wall);
        // Start-up is subtracted from wall and CPU time alike: 0.52 s for the stream and 0.02 s
        // for one event leave 0.5 s, or 200,000 chunks per second. The iteration time set above
        // still includes it.
        figures.chunksPerSecond += kEvents / (wall - startupWall);
        figures.cpuNsPerChunk += (cpu - startup) * 1e9 / kEvents;
        ++rounds;
    }
    figures.chunksPerSecond /= rounds;
    figures.cpuNsPerChunk /= rounds;
    state.counters["chunks_per_s"] = figures.chunksPerSecond;
    state.counters["cpu_ns_per_chunk"] = figures.cpuNsPerChunk;
    g_curl[keyOf(state)] = figures;
}

// Registers eight runs, the four formats with single writes and then the four with 64 KB writes.
// Three fixed iterations mean three whole streams each, and manual time makes the library use the
// wall time the benchmarks pass to SetIterationTime.
void formats(benchmark::internal::Benchmark* benchmark) {
    for (int burst = 0; burst < 2; ++burst)
        for (int i = 0; i < 4; ++i) benchmark->Args({i, burst});
    benchmark->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
}

// The stream line reader alone on the same events in 64 KB pieces: the parsing part of a chunk.
void streamLineReader(benchmark::State& state) {
    static const korrin::providers::StreamService services[] = {
        korrin::providers::StreamService::Claude, korrin::providers::StreamService::OpenAI,
        korrin::providers::StreamService::Gemini, korrin::providers::StreamService::Ollama};
    static const korrin::test::WireFormat wire[] = {korrin::test::WireFormat::Anthropic, korrin::test::WireFormat::OpenAI,
                                                    korrin::test::WireFormat::Gemini, korrin::test::WireFormat::Ollama};
    korrin::test::FakeReply reply = korrin::test::FakeReply::streamOf({"Wort "});
    reply.repeat = kEvents;
    // Rendered once before the loop, so building the stream is not counted as parsing.
    const std::string body = korrin::test::renderReply(reply, wire[state.range(0)], true, "m").bytes;
    std::vector<std::string> texts;
    double cpu = 0;
    for (auto _ : state) {
        const double started = processCpuSeconds();
        korrin::providers::RequestUsage usage;
        // A new reader for each pass, so no state carries over. It holds a pointer to usage, which
        // is declared first and therefore outlives it.
        korrin::providers::StreamLineReader reader(services[state.range(0)], &usage);
        std::size_t count = 0;
        // Pieces are cut at fixed byte offsets, so an event may be split between two of them.
        // substr shortens the last one: 150,000 bytes give 65,536, 65,536 and 18,928.
        for (std::size_t at = 0; at < body.size(); at += 65536) {
            texts.clear();
            reader.feed(std::string_view(body).substr(at, 65536), texts);
            count += texts.size();
        }
        benchmark::DoNotOptimize(count);
        cpu += processCpuSeconds() - started;
    }
    state.counters["cpu_ns_per_event"] = cpu * 1e9 / (static_cast<double>(state.iterations()) * kEvents);
}
BENCHMARK(streamLineReader)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK(chatStream)->Apply(formats);
BENCHMARK(curlStream)->Apply(formats);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Started here so that the server's start-up does not fall into the first measured stream.
    server();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-10s %14s %14s %12s %12s %8s %14s %14s\n", "format", "chat chunks/s", "curl chunks/s", "chat ns/chk",
                "curl ns/chk", "ratio", "chat ns @10", "chat ns @100k");
    for (const auto& [key, chat] : g_chat) {
        // A benchmark filter or a skipped run can leave one side without figures; such a key gets
        // no row.
        if (!g_curl.count(key)) continue;
        const auto& curl = g_curl[key];
        std::printf("%-10s %14.0f %14.0f %12.0f %12.0f %8.2f %14.0f %14.0f\n", key.c_str(), chat.chunksPerSecond,
                    curl.chunksPerSecond, chat.cpuNsPerChunk, curl.cpuNsPerChunk, chat.cpuNsPerChunk / curl.cpuNsPerChunk,
                    chat.cpuNsEarly, chat.cpuNsLate);
    }
    return 0;
}
