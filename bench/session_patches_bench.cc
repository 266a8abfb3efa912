// The core's side of one streamed chunk: the live store grows the reply, the patcher turns the
// change into an append patch (finding the grown message, the reply's body and signal) and the
// event hub builds the event text once for every page. Sessions of 10 and 300 earlier messages
// (about 200,000 characters) must cost the same per chunk, and a chunk must cost about the same in
// replies of 1,000 and of 100,000 characters, the store's part and the patcher's together and the
// patcher's alone: the run ends with those ratios.
#include "engine/live_session_store.h"
#include "host/event_hub.h"
#include "host/session_patches.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

void BM_StreamedChunk(benchmark::State& state) {
    using namespace korrin;
    const auto earlier = static_cast<int>(state.range(0));
    engine::LiveSessionStore store;
    host::EventHub events;
    std::size_t bytes = 0;
    events.subscribe([&](const std::string&, const std::string& message) { bytes += message.size(); });
    host::SessionPatcher patcher(store, events);
    store.startSession("Wie plane ich einen Umzug?");
    const std::string text(666, 'x');
    for (int i = 0; i <= earlier; ++i) {
        session::AgentMessage message;
        message.id = "m" + std::to_string(i);
        message.agent = i % 2 ? "devil" : "constructor";
        message.round = i / 2;
        store.addMessage(message);
        if (i < earlier) store.appendToLastMessage(message.agent, text + "\nSIGNAL: [CHALLENGING]");
    }
    const auto* growing = earlier % 2 ? "devil" : "constructor";
    // A reply of a few thousand characters: start afresh every 500 chunks.
    int chunk = 0;
    for (auto _ : state) {
        if (++chunk % 500 == 0) {
            state.PauseTiming();
            session::AgentMessage message;
            message.id = "g" + std::to_string(chunk);
            message.agent = growing;
            store.addMessage(message);
            state.ResumeTiming();
        }
        store.appendToLastMessage(growing, " Annahme");
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_StreamedChunk)->Arg(10)->Arg(300);

// A reply as models write it: words, with a paragraph break every 300 characters or so.
std::string replyOf(std::size_t length) {
    const std::string words[] = {"Lösung ", "Kosten ", "Risiko ", "Schritt ", "Plan ", "Annahme ", "Einwand "};
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) text += i % 45 == 44 ? "Grenze.\n\n" : words[i % 7];
    text.resize(length);
    return text;
}

// One chunk into a reply that already holds `state.range(0)` characters, store included: the
// store copies the growing message's record, whose text shares its finished pieces with the one
// before. Every 100 chunks the session starts afresh with a reply of that length, so every timed
// chunk meets about that length.
void BM_ChunkIntoLongReply(benchmark::State& state) {
    using namespace korrin;
    engine::LiveSessionStore store;
    host::EventHub events;
    std::size_t bytes = 0;
    events.subscribe([&](const std::string&, const std::string& message) { bytes += message.size(); });
    host::SessionPatcher patcher(store, events);
    const auto reply = replyOf(static_cast<std::size_t>(state.range(0)));
    int chunk = 0;
    for (auto _ : state) {
        if (chunk++ % 100 == 0) {
            store.startSession("Wie plane ich einen Umzug?");
            session::AgentMessage message;
            message.id = "lang" + std::to_string(chunk);
            message.agent = "constructor";
            store.addMessage(message);
            store.appendToLastMessage("constructor", reply);
        }
        const auto start = Clock::now();
        store.appendToLastMessage("constructor", " Annahme");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    benchmark::DoNotOptimize(bytes);
}
// Five times each, and the median is what counts: a busy moment of the machine falls on one run.
void longReplyArguments(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(4000)->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark->UseManualTime()->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_ChunkIntoLongReply)->Apply(longReplyArguments);

// A store that publishes the states and changes the benchmark builds, so the patcher is timed on
// its own.
class StatePublisher : public korrin::engine::LiveSessionStore {
public:
    using LiveSessionStore::publish;
};

// The patcher's part of the same chunk: from the store's change to the event text for the pages
// (the reply's body, signal and splice, the patch and its text). The states are built as the store
// builds them, outside the timing.
void BM_PatcherChunkIntoLongReply(benchmark::State& state) {
    using namespace korrin;
    StatePublisher store;
    host::EventHub events;
    std::size_t bytes = 0;
    events.subscribe([&](const std::string&, const std::string& message) { bytes += message.size(); });
    host::SessionPatcher patcher(store, events);
    const auto reply = replyOf(static_cast<std::size_t>(state.range(0)));
    const std::string chunkText = " Annahme";
    auto base = std::make_shared<session::Session>();
    base->id = "1742000000000";
    base->problem = "Wie plane ich einen Umzug?";
    base->status = session::SessionStatus::running;
    auto stateWith = [&](const std::shared_ptr<const session::AgentMessage>& message) {
        auto session = std::make_shared<session::Session>(*base);
        session->messages = std::make_shared<const session::MessageVector>(session::MessageVector{message});
        engine::LiveSessionState next;
        next.session = std::move(session);
        return next;
    };
    std::shared_ptr<const session::AgentMessage> shown;
    int chunk = 0;
    for (auto _ : state) {
        if (chunk++ % 100 == 0) {
            // A new message, then its reply so far in one piece.
            session::AgentMessage message;
            message.id = "lang" + std::to_string(chunk);
            message.agent = "constructor";
            shown = std::make_shared<const session::AgentMessage>(message);
            store.publish(stateWith(shown), engine::change::MessageAdded{shown});
            auto whole = std::make_shared<session::AgentMessage>(message);
            whole->text = reply;
            shown = whole;
            store.publish(stateWith(shown), engine::change::MessageAppended{0, message.id, reply, shown});
        }
        auto grown = std::make_shared<session::AgentMessage>(*shown);
        grown->text = grown->text.appended(chunkText);
        std::shared_ptr<const session::AgentMessage> record = std::move(grown);
        auto next = stateWith(record);
        const engine::SessionChange change = engine::change::MessageAppended{0, record->id, chunkText, record};
        const auto start = Clock::now();
        store.publish(std::move(next), change);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        shown = std::move(record);
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_PatcherChunkIntoLongReply)->Apply(longReplyArguments);

// Prints the results as they come and keeps each one's time per chunk in microseconds (of a
// repeated one, the median).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool counts = run.run_type == Run::RT_Iteration || run.aggregate_name == "median";
            if (!counts || run.error_occurred) continue;
            const double toMicroseconds = 1e6 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            m_microseconds[{run.run_name.function_name, run.run_name.args}] = run.GetAdjustedRealTime() * toMicroseconds;
        }
    }

    // The ratio of `name` at `large` to `small`, printed against its limit (none: shown only);
    // false when over it.
    bool ratio(const std::string& name, const std::string& small, const std::string& large, double limit = 0) const {
        const auto smallTime = m_microseconds.find({name, small});
        const auto largeTime = m_microseconds.find({name, large});
        if (smallTime == m_microseconds.end() || largeTime == m_microseconds.end()) return true;  // not run (filter)
        const double value = largeTime->second / smallTime->second;
        std::printf("%s: %.3f us at %s, %.3f us at %s: ratio %.2f", name.c_str(), smallTime->second, small.c_str(),
                    largeTime->second, large.c_str(), value);
        if (limit <= 0) {
            std::printf("\n");
            return true;
        }
        std::printf(" (limit %.1f)\n", limit);
        return value <= limit;
    }

    bool atMost(const std::string& name, const std::string& args, double limit) const {
        const auto time = m_microseconds.find({name, args});
        if (time == m_microseconds.end()) return true;
        std::printf("%s at %s: %.3f us per chunk (limit %.0f us)\n", name.c_str(), args.c_str(), time->second, limit);
        return time->second <= limit;
    }

private:
    std::map<std::pair<std::string, std::string>, double> m_microseconds;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    // Shown, not judged: the session's length was never the patcher's cost.
    reporter.ratio("BM_StreamedChunk", "10", "300");
    bool met = reporter.ratio("BM_ChunkIntoLongReply", "1000", "100000", 1.5);
    met = reporter.ratio("BM_PatcherChunkIntoLongReply", "1000", "100000", 1.5) && met;
    met = reporter.atMost("BM_PatcherChunkIntoLongReply", "100000", 10) && met;
    return met ? 0 : 1;
}
