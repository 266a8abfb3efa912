// The pieces of `korrin ask`'s terminal view that decide what is written when: a streamed reply
// printed as the window shows it without ever taking text back, and notices that wait for the
// line (and the reply) they would otherwise land in.
#include "app/terminal_output.h"

#include "app/ask_terminal.h"
#include "session/reply_signal.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <thread>

namespace korrin::app {
namespace {

// The text cut into pieces at random character boundaries, as a service streams it.
std::vector<std::string> randomPieces(const std::string& text, std::mt19937& random) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    std::vector<std::string> pieces;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t to = from;
        const std::size_t characters = std::uniform_int_distribution<std::size_t>(1, 6)(random);
        for (std::size_t n = 0; n < characters && to < text.size(); ++n) {
            ++to;
            while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
        }
        pieces.push_back(text.substr(from, to - from));
        from = to;
    }
    return pieces;
}

TEST(ReplyText, PrintsTheWindowsBodyWhateverTheChunks) {
    const std::string replies[] = {
        "ARGUMENTATION:\nA und B.\n\nAKTUELLER LÖSUNGSSTAND:\n- eins\n- zwei\n\nSIGNAL: [READY_FOR_REVIEW]",
        "EINWÄNDE:\n- zu teuer\nSIGNAL: [CHALLENGING]",
        "Ich bleibe [ELABORATING] dabei.\nSIGNAL: [READY_FOR_REVIEW]",
        "[CHALLENGING] einmal und [CHALLENGING] zweimal",
        "SIGNAL: [INNER_LOOP_DONE] und danach mehr Text",
        "SIGNAL: kein Signal\nweiter",
        "Ein SIGNAL: [offen\nund zu] bleibt",
        "Umlaute äöü SIGNAL:\u00a0[CHALLENGING] Ende",
        "x SIGNAL:\n\n[READY_FOR_REVIEW]\nmehr",
        "Ohne Signal, mit Leerraum am Ende   \n\n",
        "Fast [READY_FOR_REVIE] ein Zeichen",
        "Geschützt\u00a0[CHALLENGING]\u2003 Ende",
    };
    for (const auto& reply : replies) {
        const auto expected = session::parseSignal(reply);
        for (unsigned seed = 1; seed <= 40; ++seed) {
            std::mt19937 random(seed);
            ReplyText text;
            std::string printed;
            for (const auto& piece : randomPieces(reply, random)) printed += text.append(piece);
            printed += text.finish();
            ASSERT_EQ(printed, expected.body) << "seed " << seed << " of " << testing::PrintToString(reply);
            EXPECT_EQ(text.signal(), expected.signal) << "seed " << seed << " of " << reply;
        }
    }
}

TEST(ReplyText, HoldsBackOnlyWhatALaterChunkMayChange) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> printed; // after each chunk, then after the end
    };
    const Case cases[] = {
        {"plain words go out at once, white space at the end waits", {"Hallo ", "Welt"}, {"Hallo", " Welt", ""}},
        {"a signal line waits with its line feed", {"Text\nSIG", "NAL: [CHALL", "ENGING]"}, {"Text", "", "", ""}},
        {"a signal line that is none is printed once it is clear",
         {"Text\nSIGNAL: ", "[ohne", "\nEnde"},
         {"Text", "", "\nSIGNAL: [ohne\nEnde", ""}},
        {"the start of a token waits, and the white space before it", {"Gut [READY_", "FOR_REVIEW] so"}, {"Gut", "  so"}},
        {"text after a signal line goes on", {"A\nSIGNAL: [ELABORATING]", " B"}, {"A", " B", ""}},
    };
    for (const auto& c : cases) {
        ReplyText text;
        std::vector<std::string> printed;
        for (const auto& chunk : c.chunks) printed.push_back(text.append(chunk));
        printed.push_back(text.finish());
        if (printed.size() > c.printed.size() && printed.back().empty()) printed.pop_back();
        EXPECT_EQ(printed, c.printed) << c.name;
    }
}

TerminalTraits plainFile() { return TerminalTraits{}; }

TEST(TerminalOutput, ANoticeWaitsForTheLineAndTheReplyItWouldLandIn) {
    std::ostringstream both;
    TerminalOutput output(both, both, plainFile());
    output.paragraph("── Alex ──");
    output.beginStream();
    output.stream("Erste Zeile\nzweite ");
    output.notice("error: [Journal] eins");
    output.stream("Zeile\n");
    output.stream("dritte");
    output.notice("warning: [KnowledgeStore] zwei");
    output.line("→ Lösung bereit");
    EXPECT_EQ(both.str(), "── Alex ──\nErste Zeile\nzweite Zeile\ndritte\n→ Lösung bereit\n");
    output.endStream();
    output.notice("error: [Journal] drei");
    output.stream("offen");
    output.notice("error: [Journal] vier");
    output.finish();
    EXPECT_EQ(both.str(), "── Alex ──\nErste Zeile\nzweite Zeile\ndritte\n→ Lösung bereit\n"
                          "error: [Journal] eins\nwarning: [KnowledgeStore] zwei\nerror: [Journal] drei\n"
                          "offen\nerror: [Journal] vier\n");
}

TEST(TerminalOutput, TheLogsLinesComeOnceAndWholeFromAnyThread) {
    std::ostringstream both;
    auto output = std::make_shared<TerminalOutput>(both, both, plainFile());
    log::setStderrLevel(log::Level::Warning);
    auto before = log::setTerminalWriter([output](log::Level level, const std::string& line) {
        if (shownOnTerminal(level, line)) output->logLine(level, line);
    });
    output->stream("Ein Satz, der noch ");
    std::thread([] {
        log::error("Journal", "Writing a.md failed: kein Platz");
        log::error("Journal", "Writing a.md failed: kein Platz");
        log::warning("Credentials", "kein Schlüsselbund");
        log::info("Journal", "nur für die Datei");
    }).join();
    output->stream("weitergeht.\n");
    log::warning("Storage", "Speicher beiseitegelegt");
    log::setTerminalWriter(std::move(before));
    log::setStderrLevel(log::Level::Log);
    EXPECT_EQ(both.str(), "Ein Satz, der noch weitergeht.\nerror: [Journal] Writing a.md failed: kein Platz\n"
                          "warning: [Storage] Speicher beiseitegelegt\n");
}

TEST(TerminalOutput, TheStatusLineTurnsInPlaceAndMakesWayWithoutEscapes) {
    std::ostringstream out;
    std::ostringstream err;
    TerminalOutput output(out, err, TerminalTraits{.terminal = true, .colours = false, .width = 20});
    output.showStatus("Lehrer bewertet Zyklus 1…");
    // Cut to the terminal's width: the frame, a blank and 17 characters. The spinner may have
    // turned meanwhile; each turn redraws the row from its start.
    EXPECT_TRUE(out.str().starts_with("\r⠋ Lehrer bewertet Z")) << out.str();
    output.notice("warning: [Journal] x");
    EXPECT_EQ(err.str(), "warning: [Journal] x\n");
    const std::string wipe = "\r" + std::string(19, ' ') + "\r";
    EXPECT_NE(out.str().find(wipe + "\r"), std::string::npos) << out.str();
    EXPECT_TRUE(out.str().ends_with(" Lehrer bewertet Z")) << out.str();
    output.stream("Text");
    EXPECT_TRUE(out.str().ends_with(wipe + "Text")) << out.str();
    output.finish();
    EXPECT_EQ(out.str().find('\x1b'), std::string::npos);
    EXPECT_EQ(output.paint("rot", Colour::Red), "rot");
    std::ostringstream coloured;
    EXPECT_EQ(TerminalOutput(coloured, coloured, TerminalTraits{.terminal = true, .colours = true}).paint("rot", Colour::Red),
              "\x1b[91mrot\x1b[0m");
}

} // namespace
} // namespace korrin::app
