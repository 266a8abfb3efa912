// Session patches: a streamed chunk travels as an append of that chunk alone; every other change
// as a snapshot; sequence numbers let a page join between the two.
#include "host/session_patches.h"

#include "core/text.h"
#include "session/reply_signal.h"
#include "host/event_hub.h"

#include <gtest/gtest.h>

#include <random>

namespace korrin::host {
namespace {

using session::parseSignal;
using session::signalLabel;

// Builds a message without text, so whatever text a test later finds came from
// appendToLastMessage. The fixed cycle, round and timestamp keep two runs alike.
session::AgentMessage message(std::string id, std::string agent) {
    session::AgentMessage m;
    m.id = std::move(id);
    m.agent = std::move(agent);
    m.cycle = 1;
    m.round = 1;
    m.timestamp = 1000;
    return m;
}

// Each change to the store makes the patcher publish on the hub, and the fixture collects the
// payloads. The tests read patches right after a store call without waiting, so they rely on
// delivery within that call. The patcher is built from store and events, so both must be declared
// before it.
class SessionPatchesTest : public ::testing::Test {
protected:
    SessionPatchesTest() {
        events.subscribe([this](const std::string& event, const std::string& text) {
            EXPECT_EQ(event, "session:patch");
            patches.push_back(Json::parse(text)["payload"]);
        });
    }

    EventHub events;
    // A fixed clock keeps the store's times independent of when the test runs.
    engine::LiveSessionStore store{[] { return std::int64_t{1742000000000}; }};
    SessionPatcher patcher{store, events};
    std::vector<Json> patches;
};

TEST_F(SessionPatchesTest, ChunksBecomeAppendsAndEverythingElseSnapshots) {
    store.startSession("Problem");
    store.addMessage(message("m1", "constructor"));
    store.appendToLastMessage("constructor", "Hallo ");
    store.appendToLastMessage("constructor", "<b>Welt</b>");
    store.addMessage(message("m2", "devil"));
    // The constructor's message grows while the critic's stands after it.
    store.appendToLastMessage("constructor", "!");
    store.setCycle(2, 1);
    store.resetSession();

    // Eight store calls, eight patches: each call above publishes exactly one, and seq counts them
    // from 1 without a gap.
    ASSERT_EQ(patches.size(), 8u);
    std::vector<std::string> ops;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        EXPECT_EQ(patches[i]["seq"], i + 1);
        ops.push_back(patches[i]["op"].get<std::string>());
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"snapshot", "snapshot", "append", "append", "snapshot", "append",
                                             "snapshot", "snapshot"}));
    // The text keeps the trailing space of "Hallo ", the body does not. So bodyTail can differ
    // from the chunk, and a page must build the body from bodyFrom and bodyTail rather than by
    // joining texts.
    EXPECT_EQ(patches[2], Json::parse(R"({"seq": 3, "op": "append", "messageId": "m1", "text": "Hallo ",
                                          "bodyFrom": 0, "bodyTail": "Hallo", "signal": null, "signalLabel": null})"));
    EXPECT_EQ(patches[3]["text"], "<b>Welt</b>");
    // appendToLastMessage picks the last message of the named agent, not the last of the list: m2
    // already stands after m1 here.
    EXPECT_EQ(patches[5]["messageId"], "m1");
    EXPECT_EQ(patches[5]["text"], "!");
    EXPECT_EQ(patches[6]["session"]["currentCycle"], 2);
    EXPECT_EQ(patches[6]["session"]["messages"][0]["text"], "Hallo <b>Welt</b>!");
    EXPECT_TRUE(patches[7]["session"].is_null());
}

TEST_F(SessionPatchesTest, SnapshotCarriesTheLastSequenceNumber) {
    // Before any change the number is 0, and asking for a snapshot uses none up: the three changes
    // below still end at 3.
    EXPECT_EQ(patcher.snapshot(), Json::parse(R"({"seq": 0, "op": "snapshot", "session": null, "extensionPending": false})"));
    store.startSession("Frage");
    store.addMessage(message("m1", "constructor"));
    store.appendToLastMessage("constructor", "x");
    auto snapshot = patcher.snapshot();
    EXPECT_EQ(snapshot["seq"], 3);
    EXPECT_EQ(snapshot["session"]["problem"], "Frage");
    EXPECT_EQ(snapshot["session"]["messages"][0]["text"], "x");
    // The open question alone publishes a snapshot; the callback for the answer is never needed
    // here.
    store.requestExtension([](int) {});
    EXPECT_EQ(patches.back()["op"], "snapshot");
    EXPECT_EQ(patches.back()["extensionPending"], true);
}

TEST_F(SessionPatchesTest, SnapshotsCarryEveryMessagesBodyAndSignal) {
    store.startSession("Frage");
    store.addMessage(message("m1", "constructor"));
    store.appendToLastMessage("constructor", "Vorschlag\nSIGNAL: [READY_FOR_REVIEW]");
    store.addMessage(message("m2", "devil"));
    const auto snapshot = patcher.snapshot();
    const auto& messages = snapshot["session"]["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["text"], "Vorschlag\nSIGNAL: [READY_FOR_REVIEW]");
    EXPECT_EQ(messages[0]["body"], "Vorschlag");
    EXPECT_EQ(messages[0]["signal"], "[READY_FOR_REVIEW]");
    // The label is dereferenced without a check, so this token must be one that signalLabel knows.
    EXPECT_EQ(messages[0]["signalLabel"], *signalLabel("[READY_FOR_REVIEW]"));
    EXPECT_EQ(messages[1]["body"], "");
    EXPECT_TRUE(messages[1]["signal"].is_null());
    EXPECT_TRUE(messages[1]["signalLabel"].is_null());
    // The patch published for m2 and the snapshot asked for afterwards must hold the same
    // messages, so a page may start from either.
    EXPECT_EQ(patches.back()["session"]["messages"], messages);
}

// Long replies as models write them: paragraphs with umlauts and astral characters, mentions of
// tokens, signal lines between the paragraphs and one at the end; or one line without a break.
std::string longReply(std::size_t length, bool paragraphs) {
    const std::vector<std::string> pieces = {"Ein Schritt ", "Grüße 😀 ", "der Plan [ELABORATING] ", "Kosten\u3000",
                                             "SIGNAL: [Notiz] ", "<b>fett</b> "};
    std::string text;
    // The length counts bytes, and the last piece may run past it.
    for (std::size_t i = 0; text.size() < length; ++i) {
        text += pieces[i % pieces.size()];
        // Every 40th piece ends a paragraph, in turn plain and with a signal line: i = 39 gives
        // the blank line, i = 79 the signal.
        if (paragraphs && i % 40 == 39) text += i % 80 == 79 ? "\nSIGNAL: [CHALLENGING]\n\n" : "  \n\n";
    }
    return text + "\nSIGNAL: [READY_FOR_REVIEW]\n";
}

// A page that applies the appends to the body it holds ends with the body a snapshot gives, at
// every chunk, however the replies are cut; the signal follows the text as it grows.
TEST_F(SessionPatchesTest, AppendsRebuildTheBodyAtEveryChunk) {
    struct Reply {
        std::string text;
        std::size_t largestChunk;
    };
    // The short replies get small chunks so that cuts fall inside tokens, brackets and line ends.
    // They also hold unclosed signals, a token with a signal in its middle, and long whitespace
    // that belongs to the body only once text follows it. The long replies take larger chunks to
    // keep the number of parses down.
    const std::vector<Reply> replies = {
        {"Erster Gedanke: Grüße 😀 und mehr.\nNoch eine Zeile.  \nSIGNAL: [CHALLENGING]\n", 7},
        {"Ich [ELABORATING] weiter\u3000\nSIGNAL:\n [READY_FOR_REVIEW]", 7},
        {"SIGNAL: [A] [B] <img src=x onerror=alert(1)>\nSIGNAL: [offen", 7},
        {"Eins.\nSIGNAL: [ELABORATING]\nZwei.\nSIGNAL: [CHALLENGING] und dazu mehr Text\nDrei.\r\nSIGNAL: [X]\r\n", 5},
        {"Zeile\r\nSIGNAL: [offen\r] bleibt\nSIGNAL:\u00a0\n\u2028 [INNER_LOOP_DONE]\u3000 \n\n\n", 4},
        {"[CHALL\nSIGNAL: [X]ENGING] erst jetzt ein Token\nSIGNAL:\nSIGNAL: [A] [B] SIGNAL: [C\u2028]", 3},
        {"Ende." + std::string(3000, ' ') + "\n\n\u3000" + std::string(3000, '\n') + "doch nicht\nSIGNAL: [X]  \n", 7},
        {longReply(100000, true), 600},
        {longReply(100000, false), 600},
    };
    // The cuts differ on each run; the trace prints the seed, which repeats a failing run when put
    // in here.
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    store.startSession("Problem");
    int id = 0;
    for (const auto& [reply, largestChunk] : replies) {
        // Ids start at 1 and the agents alternate, so each append below reaches the message just
        // added.
        const auto messageId = "m" + std::to_string(++id);
        store.addMessage(message(messageId, id % 2 ? "constructor" : "devil"));
        std::string shown;  // what the page holds: the body, applied patch by patch
        for (std::size_t pos = 0; pos < reply.size();) {
            auto size = std::min<std::size_t>(reply.size() - pos, 1 + random() % largestChunk);
            // The store takes whole characters, as the providers' decoders deliver them.
            while (pos + size < reply.size() && (static_cast<unsigned char>(reply[pos + size]) & 0xC0) == 0x80) ++size;
            store.appendToLastMessage(id % 2 ? "constructor" : "devil", reply.substr(pos, size));
            pos += size;
            const auto& patch = patches.back();
            ASSERT_EQ(patch["op"], "append");
            ASSERT_EQ(patch["messageId"], messageId);
            // bodyFrom counts UTF-16 units, as a page's strings do: 😀 is two units but four bytes
            // here, so a byte offset would cut wrongly. Cutting before adding lets a patch take
            // back text that a later chunk turns into part of a signal.
            shown = utf16Prefix(shown, patch["bodyFrom"].get<std::size_t>()) + patch["bodyTail"].get<std::string>();
            // The reference parses the whole reply so far afresh, so an error carried along from
            // earlier chunks shows at once.
            const auto expected = parseSignal(reply.substr(0, pos));
            ASSERT_EQ(shown, expected.body) << "after " << pos << " bytes of reply " << id;
            // Only the presence of a signal is compared, not which one it is.
            ASSERT_EQ(patch["signal"].is_null(), !expected.signal);
        }
        EXPECT_EQ(patcher.snapshot()["session"]["messages"][id - 1]["body"], shown);
    }
}

} // namespace
} // namespace korrin::host
