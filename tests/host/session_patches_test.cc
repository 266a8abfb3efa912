// Session patches: a streamed chunk travels as an append of that chunk alone; every other change
// as a snapshot; sequence numbers let a page join between the two.
#include "host/session_patches.h"

#include "core/text.h"
#include "host/event_hub.h"

#include <gtest/gtest.h>

#include <random>

namespace korrin::host {
namespace {

session::AgentMessage message(std::string id, std::string agent) {
    session::AgentMessage m;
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
    EXPECT_EQ(patches[2], Json::parse(R"({"seq": 3, "op": "append", "messageId": "m1", "text": "Hallo ",
                                          "bodyFrom": 0, "bodyTail": "Hallo", "signal": null, "signalLabel": null})"));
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
    auto base = std::make_shared<session::AgentMessage>(message("m1", "constructor"));
    base->text = "abc";
    session::Session before;
    before.id = "1";
    before.messages = std::make_shared<const session::MessageVector>(session::MessageVector{base});

    auto withText = [&](std::string text, std::string id = "m1") {
        auto grown = std::make_shared<session::AgentMessage>(*base);
        grown->text = std::move(text);
        grown->id = std::move(id);
        session::Session after = before;
        after.messages = std::make_shared<const session::MessageVector>(session::MessageVector{grown});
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
    // A long text too: where the old one ended, the new one must go on.
    base->text = std::string(5000, 'a');
    EXPECT_TRUE(findAppendPatch(before, withText(std::string(5000, 'a') + "b")));
    EXPECT_FALSE(findAppendPatch(before, withText(std::string(4999, 'a') + "xb")));
}


// What a reply shows: the cases of the conversation view, and the edges of the "SIGNAL:" rule.
TEST(ParseSignal, BodyAndLeftmostToken) {
    struct Case {
        const char* name;
        std::string text;
        std::string body;
        std::optional<std::string> signal;
    };
    const std::vector<Case> cases = {
        {"no token", "Ein Vorschlag.\n\n", "Ein Vorschlag.", std::nullopt},
        {"signal line at the end", "Punkt eins.\nSIGNAL: [CHALLENGING]", "Punkt eins.", "[CHALLENGING]"},
        {"leftmost token wins, the mention goes",
         "Ich [ELABORATING] weiter.\nSIGNAL: [READY_FOR_REVIEW]", "Ich  weiter.", "[ELABORATING]"},
        {"only the first bare token goes", "[CHALLENGING] a [CHALLENGING] b", " a [CHALLENGING] b", "[CHALLENGING]"},
        {"white space after SIGNAL: may span lines", "a\nSIGNAL:\n  [INNER_LOOP_DONE]\n", "a", "[INNER_LOOP_DONE]"},
        {"SIGNAL: without a line break before it", "a SIGNAL: [FREI] b", "a  b", std::nullopt},
        {"shortest bracket", "SIGNAL: [A] [B]", " [B]", std::nullopt},
        {"every signal line goes", "a\nSIGNAL: [X] b\nSIGNAL: [Y]", "a b", std::nullopt},
        {"a bracket cut by a line break stays", "SIGNAL: [offen\n]", "SIGNAL: [offen\n]", std::nullopt},
        {"an unfinished signal line while it streams", "a\nSIGNAL: [CHALL", "a\nSIGNAL: [CHALL", std::nullopt},
        {"unicode white space", "a\nSIGNAL:\u00a0[CHALLENGING]\u3000\u2028", "a", "[CHALLENGING]"},
        {"markup stays text", "<b>fett</b> <script>x</script>", "<b>fett</b> <script>x</script>", std::nullopt},
        {"invalid bytes are no white space", "a \xff", "a \xff", std::nullopt},
        {"a cut character at the end is no white space", "a\u3000\xe3\x80", "a\u3000\xe3\x80", std::nullopt},
        {"a prefix right before a signal part", "SIGNAL:SIGNAL: [X]", "SIGNAL:", std::nullopt},
        {"a signal part right after a removed one", "a\nSIGNAL: [X]\nSIGNAL: [Y]SIGNAL: [Z] b", "a b", std::nullopt},
        {"empty", "", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = parseSignal(c.text);
        EXPECT_EQ(parsed.body, c.body) << c.name;
        EXPECT_EQ(parsed.signal ? std::optional<std::string>(*parsed.signal) : std::nullopt, c.signal) << c.name;
    }
}

TEST(ParseSignal, LabelsOfTheFourTokens) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"[READY_FOR_REVIEW]", "Lösung bereit"},
        {"[ELABORATING]", "Denkt weiter"},
        {"[CHALLENGING]", "Hinterfragt"},
        {"[INNER_LOOP_DONE]", "Keine Einwände mehr"},
    };
    for (const auto& [token, label] : labels) EXPECT_EQ(signalLabel(token), label) << token;
    EXPECT_FALSE(signalLabel("CHALLENGING"));
    EXPECT_FALSE(signalLabel("[SONSTIGES]"));
}

TEST(BodySplice, KeepsWholeCharactersAndCountsUtf16) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
        std::size_t from;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"growth", "abc", "abcdé", 3, "dé"},
        {"no change", "ab", "ab", 2, ""},
        {"a completed signal line shortens the body", "a\nSIGNAL: [CHALL", "a", 1, ""},
        {"different character after a shared one", "Grüße", "Grüne", 3, "ne"},
        {"same lead byte, other character", "aé", "aè", 1, "è"},
        {"astral characters count two", "x😀", "x😀y", 3, "y"},
        {"from empty", "", "Hallo", 0, "Hallo"},
    };
    for (const auto& c : cases) {
        auto splice = bodySplice(c.before, c.after);
        EXPECT_EQ(splice.from, c.from) << c.name;
        EXPECT_EQ(splice.tail, c.tail) << c.name;
    }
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
    EXPECT_EQ(messages[0]["signalLabel"], *signalLabel("[READY_FOR_REVIEW]"));
    EXPECT_EQ(messages[1]["body"], "");
    EXPECT_TRUE(messages[1]["signal"].is_null());
    EXPECT_TRUE(messages[1]["signalLabel"].is_null());
    EXPECT_EQ(patches.back()["session"]["messages"], messages);
}

// Fed in every way a reply can be cut, a growing reply shows after each piece what parseSignal
// gives for the text so far, and says how its body changed as bodySplice would: at every byte,
// so also inside a character, and at every pair of cuts.
TEST(GrowingReply, ShowsWhatParseSignalGivesAtEveryCut) {
    const std::vector<std::string> replies = {
        "Punkt eins.\nSIGNAL: [CHALLENGING]",
        "a\nSIGNAL:\n  [INNER_LOOP_DONE]\n",
        "a\nSIGNAL: [X] b\nSIGNAL: [Y]\nSIGNAL: [READY_FOR_REVIEW] und noch mehr\nText",
        "SIGNAL: [offen\n] danach",
        "SIGNAL:SIGNAL: [X]",
        "a\nSIGNAL: [X]\nSIGNAL: [Y]SIGNAL: [Z] b",
        "x\nSIGNAL:\nSIGNAL: [A] [B] c",
        "[CHALL\nSIGNAL: [X]ENGING] d [ELABORATING]",
        "Ich [ELABORATING] weiter.\nSIGNAL: [READY_FOR_REVIEW]",
        "Zeile\r\nSIGNAL: [READY_FOR_REVIEW]\r\n",
        "Zeile\r\nSIGNAL: [X\r] bleibt",
        "a\nSIGNAL:\u00a0[CHALLENGING]\u3000\u2028",
        "a\nSIGNAL: [X\u2028Y] b\nSIGNAL:\u3000\u2029[Z]",
        "Grüße 😀  \n\n \t\u3000",
        "<img src=x onerror=alert(1)>\nSIGNAL: [offen",
        "a \xff\nSIGNAL: [\xe3\x80] b\xe3\x80",
        "\n\nSIGNAL: [A]\n\nSIGNAL",
    };
    auto check = [](const std::string& text, const std::vector<std::size_t>& cuts) {
        GrowingReply reply;
        std::string body;
        std::size_t from = 0;
        for (auto cut : cuts) {
            const auto splice = reply.append(std::string_view(text).substr(from, cut - from));
            from = cut;
            const auto expected = parseSignal(text.substr(0, cut));
            const auto reference = bodySplice(body, expected.body);
            ASSERT_EQ(reply.body(), expected.body) << "after " << cut << " bytes";
            ASSERT_EQ(reply.signal(), expected.signal) << "after " << cut << " bytes";
            ASSERT_EQ(splice.from, reference.from) << "after " << cut << " bytes";
            ASSERT_EQ(splice.tail, reference.tail) << "after " << cut << " bytes";
            body = expected.body;
        }
    };
    for (const auto& text : replies) {
        SCOPED_TRACE(text);
        std::vector<std::size_t> everyByte;
        for (std::size_t cut = 1; cut <= text.size(); ++cut) everyByte.push_back(cut);
        check(text, everyByte);
        for (std::size_t first = 1; first < text.size(); ++first)
            for (std::size_t second = first + 1; second < text.size(); ++second) check(text, {first, second, text.size()});
    }
    // A reply read at once, as the patcher does for a record it has not seen grow.
    const GrowingReply whole(replies[2]);
    EXPECT_EQ(whole.body(), parseSignal(replies[2]).body);
}

// Long replies as models write them: paragraphs with umlauts and astral characters, mentions of
// tokens, signal lines between the paragraphs and one at the end; or one line without a break.
std::string longReply(std::size_t length, bool paragraphs) {
    const std::vector<std::string> pieces = {"Ein Schritt ", "Grüße 😀 ", "der Plan [ELABORATING] ", "Kosten\u3000",
                                             "SIGNAL: [Notiz] ", "<b>fett</b> "};
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i) {
        text += pieces[i % pieces.size()];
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
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    store.startSession("Problem");
    int id = 0;
    for (const auto& [reply, largestChunk] : replies) {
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
            shown = utf16Prefix(shown, patch["bodyFrom"].get<std::size_t>()) + patch["bodyTail"].get<std::string>();
            const auto expected = parseSignal(reply.substr(0, pos));
            ASSERT_EQ(shown, expected.body) << "after " << pos << " bytes of reply " << id;
            ASSERT_EQ(patch["signal"].is_null(), !expected.signal);
        }
        EXPECT_EQ(patcher.snapshot()["session"]["messages"][id - 1]["body"], shown);
    }
}

} // namespace
} // namespace korrin::host
