// The core's side of one streamed chunk: the live store grows the reply, the patcher turns the
// change into an append patch (finding the grown message, the reply's body and signal) and the
// event hub builds the event text once for every page. Sessions of 10 and 300 earlier messages
// (about 200,000 characters) must cost the same per chunk.
#include "engine/live_session_store.h"
#include "host/event_hub.h"
#include "host/session_patches.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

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
        engine::AgentMessage message;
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
            engine::AgentMessage message;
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

// One chunk into a reply that already holds this many characters: the store copies the growing
// message and the patcher reads it for its body and signal, so this cost grows with the reply.
void BM_ChunkIntoLongReply(benchmark::State& state) {
    using namespace korrin;
    engine::LiveSessionStore store;
    host::EventHub events;
    std::size_t bytes = 0;
    events.subscribe([&](const std::string&, const std::string& message) { bytes += message.size(); });
    host::SessionPatcher patcher(store, events);
    store.startSession("Wie plane ich einen Umzug?");
    engine::AgentMessage message;
    message.id = "lang";
    message.agent = "constructor";
    store.addMessage(message);
    store.appendToLastMessage("constructor", std::string(static_cast<std::size_t>(state.range(0)), 'x'));
    for (auto _ : state) store.appendToLastMessage("constructor", " Annahme");
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ChunkIntoLongReply)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(2000);

} // namespace
