/*
 * Keeps a command's text, status line, notices and questions from cutting into each other on a
 * terminal. Text and the status line go to the output stream, the rest to the error stream, and
 * notices and log lines queue until no line, stream or question is open. One mutex guards this
 * state: the public methods lock it, while writeOut, endLineLocked, flushNotices, drawStatus and
 * wipeStatus expect it held. The first status starts a thread that turns the spinner, and finish
 * empties the queue and joins it. Apart from that, commandLogWriter prints selected log lines
 * straight to stderr.
 */
#include "app/terminal_output.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace korrin::app {
namespace {

// The warnings of these parts reach the terminal; see shownOnTerminal.
constexpr std::array<std::string_view, 7> kTerminalWarningTags = {
    "Storage", "Settings", "Profiles", "KnowledgeStore", "Journal", "Orchestrator", "Embeddings",
};

// Each frame must take a single column, because drawStatus counts two for the frame and the blank
// after it.
constexpr std::array<std::string_view, 10> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::chrono::milliseconds kSpinnerTurn{100};

// "[Storage] disk full" gives "Storage". Without an opening bracket or a "] " the result is empty,
// which matches no listed tag. The result points into the line and must not outlive it.
std::string_view tagOf(std::string_view line) {
    if (!line.starts_with('[')) return {};
    const auto end = line.find("] ");
    return end == std::string_view::npos ? std::string_view() : line.substr(1, end - 1);
}

// Bytes of the form 10xxxxxx continue a character. "ü" is C3 BC, of which only BC matches, so it
// counts as one character.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters of UTF-8 text; each takes one column in the texts this output draws.
std::size_t columns(std::string_view text) {
    std::size_t count = 0;
    for (char c : text)
        if (!isContinuationByte(c)) ++count;
    return count;
}

// The text cut to at most `most` characters, at a character boundary.
std::string cutToColumns(std::string_view text, std::size_t most) {
    // With a limit of 2, "für" is cut when the r is reached, leaving the three bytes of "fü".
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) continue;
        if (count == most) return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

const char* escapeOf(Colour colour) {
    switch (colour) {
    case Colour::Blue: return "\x1b[94m";
    case Colour::Red: return "\x1b[91m";
    case Colour::Green: return "\x1b[92m";
    case Colour::Orange: return "\x1b[33m";
    case Colour::Magenta: return "\x1b[95m";
    case Colour::Bold: return "\x1b[1m";
    case Colour::Dim: return "\x1b[2m";
    }
    return "";
}

} // namespace

TerminalTraits terminalTraitsOf(int fileDescriptor) {
    TerminalTraits traits;
    const char* term = std::getenv("TERM");
    // An unset TERM still counts as a terminal; only the value "dumb" rules it out.
    traits.terminal = ::isatty(fileDescriptor) == 1 && !(term && std::string_view(term) == "dumb");
    const char* noColour = std::getenv("NO_COLOR");
    // NO_COLOR switches colours off only when it is set and not empty.
    traits.colours = traits.terminal && !(noColour && *noColour);
    winsize size{};
    if (traits.terminal && ::ioctl(fileDescriptor, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) traits.width = size.ws_col;
    return traits;
}

bool shownOnTerminal(log::Level level, std::string_view line) {
    if (level == log::Level::Error) return true;
    if (level != log::Level::Warning) return false;
    const auto tag = tagOf(line);
    for (auto shown : kTerminalWarningTags)
        if (tag == shown) return true;
    return false;
}

log::TerminalWriter commandLogWriter() {
    // The log calls its writer under its own lock, one line at a time.
    auto printed = std::make_shared<std::set<std::string>>();
    // The set is shared by all copies of this function, so a repeated line is dropped whichever
    // copy is called.
    return [printed](log::Level level, const std::string& line) {
        if (!shownOnTerminal(level, line)) return;
        std::string text = log::terminalText(level, line);
        if (!printed->insert(text).second) return;
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
    };
}

TerminalOutput::TerminalOutput(std::ostream& out, std::ostream& err, TerminalTraits traits)
    : m_out(out), m_err(err), m_traits(traits) {}

void TerminalOutput::finish() {
    {
        std::lock_guard lock(m_mutex);
        endLineLocked();
        m_questionOpen = false;
        m_streaming = false;
        flushNotices();
        wipeStatus();
        m_status.reset();
        m_finished = true;
    }
    // The thread needs the mutex to leave its wait, so joining it inside the block above would
    // deadlock.
    if (m_spinner.joinable()) {
        m_spinner.request_stop();
        m_tick.notify_all();
        m_spinner.join();
    }
}

// The closing sequence resets everything, so painting a text that already holds painted parts
// loses the outer colour after the first of them.
std::string TerminalOutput::paint(std::string_view text, Colour colour) const {
    if (!m_traits.colours || text.empty()) return std::string(text);
    return escapeOf(colour) + std::string(text) + "\x1b[0m";
}

void TerminalOutput::stream(std::string_view text) {
    std::lock_guard lock(m_mutex);
    writeOut(text);
    flushNotices();
}

void TerminalOutput::endLine() {
    std::lock_guard lock(m_mutex);
    endLineLocked();
    flushNotices();
}

void TerminalOutput::line(std::string_view text) {
    std::lock_guard lock(m_mutex);
    endLineLocked();
    writeOut(std::string(text) + '\n');
    flushNotices();
}

void TerminalOutput::paragraph(std::string_view text) {
    std::lock_guard lock(m_mutex);
    endLineLocked();
    if (!m_blankBefore) writeOut("\n");
    writeOut(std::string(text) + '\n');
    flushNotices();
}

// Until endStream, notices wait even between finished lines, so a streamed block stays in one
// piece.
void TerminalOutput::beginStream() {
    std::lock_guard lock(m_mutex);
    m_streaming = true;
}

void TerminalOutput::endStream() {
    std::lock_guard lock(m_mutex);
    endLineLocked();
    m_streaming = false;
    flushNotices();
}

void TerminalOutput::notice(std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_waiting.emplace_back(text);
    flushNotices();
}

// Repeats are recognised by the text as the terminal shows it, for as long as this object lives.
// The level is not filtered here; that is left to the caller.
void TerminalOutput::logLine(log::Level level, const std::string& line) {
    std::string text = log::terminalText(level, line);
    std::lock_guard lock(m_mutex);
    if (!m_logged.insert(text).second) return;
    m_waiting.push_back(std::move(text));
    flushNotices();
}

// This skips the queue and goes out even during a stream or a question. The status line is dropped
// and not drawn again.
void TerminalOutput::urgent(std::string_view text) {
    std::lock_guard lock(m_mutex);
    endLineLocked();
    wipeStatus();
    m_status.reset();
    if (m_questionOpen) m_err << '\n';
    m_err << text << '\n' << std::flush;
}

void TerminalOutput::ask(std::string_view text) {
    std::lock_guard lock(m_mutex);
    endLineLocked();
    // Waiting notices go out before the question, because they are held back once it is open.
    flushNotices();
    wipeStatus();
    m_status.reset();
    m_err << text << std::flush;
    m_questionOpen = true;
}

void TerminalOutput::answered() {
    std::lock_guard lock(m_mutex);
    m_questionOpen = false;
    flushNotices();
}

void TerminalOutput::showStatus(std::string text) {
    if (!m_traits.terminal) return;
    std::lock_guard lock(m_mutex);
    if (m_finished) return;
    endLineLocked();
    flushNotices();
    wipeStatus();
    // The frame, a blank and the text stay within one row, so a carriage return reaches their start.
    m_status = cutToColumns(text, m_traits.width > 4 ? m_traits.width - 3 : 1);
    m_frame = 0;
    drawStatus();
    // The thread is started once and serves later statuses as well.
    if (!m_spinner.joinable()) m_spinner = std::jthread([this](std::stop_token stop) { spin(std::move(stop)); });
}

void TerminalOutput::clearStatus() {
    std::lock_guard lock(m_mutex);
    wipeStatus();
    m_status.reset();
}

// Standard output, under the lock. Text there takes the status line's place.
void TerminalOutput::writeOut(std::string_view text) {
    if (text.empty()) return;
    wipeStatus();
    m_status.reset();
    const bool startedLine = !m_lineOpen;
    m_out << text << std::flush;
    m_lineOpen = text.back() != '\n';
    // A lone line break makes a blank line only if no line was open: after "a" it merely ends that
    // line, after "a\n" it leaves a blank one. Paragraph relies on this to avoid a second blank
    // line.
    m_blankBefore = !m_lineOpen && (text.ends_with("\n\n") || (text == "\n" && startedLine));
}

void TerminalOutput::endLineLocked() {
    if (m_lineOpen) writeOut("\n");
}

// The notices that waited go out once no line, block or question is open, the status line making
// way for them.
void TerminalOutput::flushNotices() {
    if (m_lineOpen || m_questionOpen || m_streaming || m_waiting.empty()) return;
    // This must be read before the wipe, which sets the width to 0.
    const bool status = m_statusWidth > 0;
    wipeStatus();
    for (const auto& text : m_waiting) m_err << text << '\n';
    m_err << std::flush;
    m_waiting.clear();
    if (status) drawStatus();
}

void TerminalOutput::drawStatus() {
    if (!m_status) return;
    const std::string_view frame = kSpinnerFrames[m_frame % kSpinnerFrames.size()];
    m_out << '\r' << frame << ' ' << *m_status << std::flush;
    // The width is kept for wipeStatus: a text of 77 characters takes 79 columns.
    m_statusWidth = 2 + columns(*m_status);
}

// Only the drawing goes; m_status stays, so flushNotices can draw it again. Callers that want it
// gone reset it themselves.
void TerminalOutput::wipeStatus() {
    if (m_statusWidth == 0) return;
    m_out << '\r' << std::string(m_statusWidth, ' ') << '\r' << std::flush;
    m_statusWidth = 0;
}

void TerminalOutput::spin(std::stop_token stop) {
    std::unique_lock lock(m_mutex);
    while (!stop.stop_requested()) {
        // The wait releases the mutex, so other methods can write between frames. As the condition
        // is never true, it ends only after 100 ms or on a stop request.
        m_tick.wait_for(lock, stop, kSpinnerTurn, [] { return false; });
        if (stop.stop_requested()) break;
        if (m_status && m_statusWidth > 0) {
            ++m_frame;
            drawStatus();
        }
    }
}

} // namespace korrin::app
