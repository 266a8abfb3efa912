#pragma once
// Tagged logging with the levels log, warning and error. A component's lines begin with its tag
// in brackets ("[Orchestrator] ..."). Lines go to the terminal (stderr) and, once a file is set, to
// a rotating log file in the app-data folder. Safe to call from any thread. Never log a secret.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace korrin::log {

enum class Level { Log, Warning, Error };

void write(Level level, std::string_view tag, std::string_view message);
inline void info(std::string_view tag, std::string_view message) { write(Level::Log, tag, message); }
inline void warning(std::string_view tag, std::string_view message) { write(Level::Warning, tag, message); }
inline void error(std::string_view tag, std::string_view message) { write(Level::Error, tag, message); }

// A longer message keeps its first kMaxMessageBytes (whole characters) and ends with
// " … (N bytes cut)", so text from outside (a page's app.log, a service's error page) cannot fill
// the log. Large enough for the one capped copy of an error body that providers log.
inline constexpr std::size_t kMaxMessageBytes = 128 * 1024;

// The line as every sink receives it: "[Tag] message", the message cut as above.
std::string formatLine(std::string_view tag, std::string_view message);

// Lines below this level are not written to stderr (the terminal front ends keep it quiet).
void setStderrLevel(Level level);

// What stderr shows of a line: "warning: " or "error: " before warnings and errors.
std::string terminalText(Level level, std::string_view line);

// Takes the lines meant for stderr (those at or above its level) instead of stderr itself, for a
// front end that decides which of them its user sees and puts each between its own lines, never
// inside a line it is still writing. It receives the line as the sinks do ("[Tag] message") and is
// called under the log's lock, one line at a time: it must not log. Gives back the writer set
// before; an empty one means stderr.
using TerminalWriter = std::function<void(Level level, const std::string& line)>;
TerminalWriter setTerminalWriter(TerminalWriter writer);

// Starts writing to the file; when it grows past maxBytes it is renamed to "<name>.1" (older
// files shift up to keepFiles) and a new one begins. Failure to open it is reported on stderr once.
void setLogFile(const std::filesystem::path& file, std::uintmax_t maxBytes = 2 * 1024 * 1024, int keepFiles = 3);
// Opens "logs/korrin.log" in the app-data folder; logs and goes on when that is not possible.
void useAppDataLogFile();
void closeLogFile();

// Extra sinks, for example to show the lines in a view or to check them in tests.
using Sink = std::function<void(Level level, const std::string& line)>;
int addSink(Sink sink);
void removeSink(int id);

// Adds a sink for its lifetime; tests use it to read what was logged.
class ScopedSink {
public:
    explicit ScopedSink(Sink sink) : m_id(addSink(std::move(sink))) {}
    ~ScopedSink() { removeSink(m_id); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;

private:
    int m_id;
};

} // namespace korrin::log
