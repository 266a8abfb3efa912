// Session patches: a streamed chunk travels as an append of that chunk alone; every other change
// as a snapshot; sequence numbers let a page join between the two.
#include "host/session_patches.h"

#include "host/event_hub.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

engine::AgentMessage message(std::string id, std::string agent) {
    engine::AgentMessage m;
    m.id = std::move(id);
    m.agent = std::move(agent);
    m.cycle = 1;
    m.round = 1;
    m.timestamp = 1000;
    return m;
}

class SessionPatchesTest : public ::testing::Test {
protected:
    SessionPatchesTest() {
        events.subscribe([this](const std::string& event, const std::string& text) {
            EXPECT_EQ(event, "session:patch");
            patches.push_back(Json::parse(text)["payload"]);
        });
    }

    EventHub events;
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

    ASSERT_EQ(patches.size(), 8u);
    std::vector<std::string> ops;
    for (std::size_t i = 0; i < patches.size(); ++i) {
        EXPECT_EQ(patches[i]["seq"], i + 1);
        ops.push_back(patches[i]["op"].get<std::string>());
    }
    EXPECT_EQ(ops, (std::vector<std::string>{"snapshot", "snapshot", "append", "append", "snapshot", "append",
                                             "snapshot", "snapshot"}));
    EXPECT_EQ(patches[2], Json::parse(R"({"seq": 3, "op": "append", "messageId": "m1", "text": "Hallo "})"));
    EXPECT_EQ(patches[3]["text"], "<b>Welt</b>");
    EXPECT_EQ(patches[5]["messageId"], "m1");
    EXPECT_EQ(patches[5]["text"], "!");
    EXPECT_EQ(patches[6]["session"]["currentCycle"], 2);
    EXPECT_EQ(patches[6]["session"]["messages"][0]["text"], "Hallo <b>Welt</b>!");
    EXPECT_TRUE(patches[7]["session"].is_null());
}

TEST_F(SessionPatchesTest, SnapshotCarriesTheLastSequenceNumber) {
    EXPECT_EQ(patcher.snapshot(), Json::parse(R"({"seq": 0, "op": "snapshot", "session": null, "extensionPending": false})"));
    store.startSession("Frage");
    store.addMessage(message("m1", "constructor"));
    store.appendToLastMessage("constructor", "x");
    auto snapshot = patcher.snapshot();
    EXPECT_EQ(snapshot["seq"], 3);
    EXPECT_EQ(snapshot["session"]["problem"], "Frage");
    EXPECT_EQ(snapshot["session"]["messages"][0]["text"], "x");
    store.requestExtension([](int) {});
    EXPECT_EQ(patches.back()["op"], "snapshot");
    EXPECT_EQ(patches.back()["extensionPending"], true);
}

TEST(FindAppendPatch, OnlyAGrowthAtTheEndOfOneMessageIsAnAppend) {
    auto base = std::make_shared<engine::AgentMessage>(message("m1", "constructor"));
    base->text = "abc";
    engine::Session before;
    before.id = "1";
    before.messages = std::make_shared<const engine::MessageVector>(engine::MessageVector{base});

    auto withText = [&](std::string text, std::string id = "m1") {
        auto grown = std::make_shared<engine::AgentMessage>(*base);
        grown->text = std::move(text);
        grown->id = std::move(id);
        engine::Session after = before;
        after.messages = std::make_shared<const engine::MessageVector>(engine::MessageVector{grown});
        return after;
    };
    auto patch = findAppendPatch(before, withText("abcdé"));
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->messageId, "m1");
    EXPECT_EQ(patch->text, "dé");
    EXPECT_FALSE(findAppendPatch(before, withText("xbcd")));        // rewritten, not grown
    EXPECT_FALSE(findAppendPatch(before, withText("ab")));          // shrunk
    EXPECT_FALSE(findAppendPatch(before, withText("abcd", "m9")));  // another message
    auto changedStatus = withText("abcd");
    changedStatus.status = "done";
    EXPECT_FALSE(findAppendPatch(before, changedStatus));
}

} // namespace
} // namespace korrin::host
