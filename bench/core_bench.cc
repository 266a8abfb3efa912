// The hot paths of the core: one streamed chunk applied to the live session, and the text and
// JSON helpers that run over whole replies.
#include "core/json.h"
#include "core/text.h"
#include "engine/live_session_store.h"

#include <benchmark/benchmark.h>

namespace {

using korrin::session::AgentMessage;
using korrin::engine::LiveSessionStore;

// Cost of one appended chunk in a session that already holds `messages` turns of 4 KB each.
void appendChunk(benchmark::State& state) {
    LiveSessionStore store;
    store.startSession("Wie senken wir die Kosten?");
    for (int i = 0; i < state.range(0); ++i) {
        AgentMessage message;
        message.id = std::to_string(i);
        message.agent = i % 2 == 0 ? "constructor" : "devil";
        message.text = std::string(4096, 'x');
        store.addMessage(message);
    }
    int listeners = 0;
    auto unsubscribe = store.subscribe([&](const auto&, const auto&) { ++listeners; });
    int appended = 0;
    for (auto _ : state) {
        store.appendToLastMessage("constructor", "ein Stück Text ");
        // A reply rarely grows past 16 KB; start the next turn there so the text stays realistic.
        if (++appended % 1000 == 0) {
            state.PauseTiming();
            AgentMessage next;
            next.id = "turn-" + std::to_string(appended);
            next.agent = "constructor";
            store.addMessage(next);
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(listeners);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(appendChunk)->Arg(2)->Arg(16)->Arg(80);

void utf16LengthOfAReply(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Überlegung Nummer " + std::to_string(i) + " mit Emoji 😀 und Umlauten äöü. ";
    for (auto _ : state) benchmark::DoNotOptimize(korrin::utf16Length(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(utf16LengthOfAReply);

void jsonTextOfARecord(benchmark::State& state) {
    korrin::Json record = korrin::Json::object();
    korrin::Json claims = korrin::Json::array();
    for (int i = 0; i < 500; ++i)
        claims.push_back({{"id", std::to_string(i)}, {"text", "Ein Argument mit Text"}, {"score", 72.5 + i}});
    record["claims"] = claims;
    for (auto _ : state) benchmark::DoNotOptimize(korrin::toJsonText(record));
}
BENCHMARK(jsonTextOfARecord);

} // namespace
