#pragma once
// How the terminal commands write to the user. Standard output carries the command's text, which
// `korrin ask` streams in pieces that end anywhere in a line; standard error carries notices: the
// command's own remarks and the log's warnings and errors. Writes come from several threads (the
// engine, whoever logs, the terminal reader) and each goes out whole. A notice never lands inside
// a line that is still being written: it waits until that line ends. On a terminal one status line
// with a spinner may stand below the text while nothing else moves.
//
// Escape sequences are written for colours only, and only on a terminal whose user did not ask
// for none (NO_COLOR); the status line is drawn and wiped with carriage returns and blanks.

#include "core/log.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korrin::app {

// What the output may do.
struct TerminalTraits {
    // A terminal that redraws a line in place (not TERM=dumb): the status line is shown.
    bool terminal = false;
    bool colours = false;
    // Columns of the terminal; the status line is cut to fit in one.
    std::size_t width = 80;
};

// Of the terminal behind the file descriptor, from isatty, TERM and NO_COLOR.
TerminalTraits terminalTraitsOf(int fileDescriptor);

enum class Colour { Blue, Red, Green, Orange, Magenta, Bold, Dim };

// The log's lines a terminal command shows its user: every error, and the warnings of the parts
// whose trouble the user must know of (the storage and the stores, the knowledge base, the
// journal, the session's settings, the embedder in use). The rest, and every plain log line, is in
// the log file only.
bool shownOnTerminal(log::Level level, std::string_view line);

// The terminal writer of the commands that stream nothing: the lines shownOnTerminal, each text
// once, on standard error.
log::TerminalWriter commandLogWriter();

class TerminalOutput {
public:
    TerminalOutput(std::ostream& out, std::ostream& err, TerminalTraits traits);
    ~TerminalOutput() { finish(); }
    TerminalOutput(const TerminalOutput&) = delete;
    TerminalOutput& operator=(const TerminalOutput&) = delete;

    const TerminalTraits& traits() const { return m_traits; }
    // The text in the colour when colours are on; else as it is.
    std::string paint(std::string_view text, Colour colour) const;

    // Text on standard output that may end inside a line; the next piece goes on from there.
    void stream(std::string_view text);
    // Ends the open line on standard output, if there is one.
    void endLine();
    // Whole lines on standard output (a line feed is added), after the open line is ended.
    void line(std::string_view text);
    // The same with one empty line before them (none at the very start).
    void paragraph(std::string_view text);

    // The text that streams between these two calls (a reply) is one block: notices wait for its
    // end, so they never stand between its lines either. The end also ends its open line.
    void beginStream();
    void endStream();

    // A line on standard error; while a line on standard output, a streamed block or a question is
    // open it waits until that ends.
    void notice(std::string_view text);
    // A line of the log for the terminal ("[Tag] message"): as a notice, each text once.
    void logLine(log::Level level, const std::string& line);
    // A notice that cannot wait (the answer to Ctrl-C): the open line is ended first.
    void urgent(std::string_view text);
    // A question on standard error whose answer the user types on the same line; notices wait
    // until answered() says the line is theirs no more.
    void ask(std::string_view text);
    void answered();

    // The status line with a spinner, on a terminal only (nothing elsewhere): shown at once, turned
    // every 100 ms, gone with clearStatus() or with the next text on standard output.
    void showStatus(std::string text);
    void clearStatus();

    // Ends an open line, so the notices still waiting go out, wipes the status line and stops the
    // spinner. The output takes text afterwards, without a status line.
    void finish();

private:
    void writeOut(std::string_view text);
    void endLineLocked();
    void flushNotices();
    void drawStatus();
    void wipeStatus();
    void spin(std::stop_token stop);

    std::ostream& m_out;
    std::ostream& m_err;
    TerminalTraits m_traits;
    std::mutex m_mutex;
    bool m_lineOpen = false;
    bool m_questionOpen = false;
    bool m_streaming = false;
    // Standard output so far ends with an empty line, or nothing was written yet.
    bool m_blankBefore = true;
    std::vector<std::string> m_waiting;
    std::set<std::string> m_logged;
    std::optional<std::string> m_status;
    std::size_t m_statusWidth = 0;
    std::size_t m_frame = 0;
    std::condition_variable_any m_tick;
    bool m_finished = false;
    std::jthread m_spinner;
};

} // namespace korrin::app
