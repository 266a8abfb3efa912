/*
 * Turns tagged messages into single lines and hands each to the terminal, the log file if one is
 * open, and the registered sinks. One process-wide Logger holds the settings, the open file and
 * the callbacks, and its mutex is held for a whole delivery, so lines from different threads never
 * mix. Formatting comes first, outside the lock, and the file is rotated just before an entry that
 * would not fit.
 */
#include "core/log.h"

#include "core/paths.h"
#include "core/text.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

namespace korrin::log {
namespace {

struct Logger {
    std::mutex mutex;
    Level stderrLevel = Level::Log;
    std::filesystem::path file;
    std::ofstream out;
    // Zero turns rotation off.
    std::uintmax_t maxBytes = 0;
    std::uintmax_t written = 0;
    int keepFiles = 0;
    int nextSinkId = 1;
    std::map<int, Sink> sinks;
    TerminalWriter terminalWriter;
};

// Built on first use, so code that logs during static initialization finds it ready.
Logger& logger() {
    static Logger instance;
    return instance;
}

const char* levelName(Level level) {
    switch (level) {
    case Level::Log: return "log";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    }
    return "log";
}

// Runs with the lock held. Renaming starts at the oldest so that each target name is already free:
// with keepFiles 3, ".2" becomes ".3" (replacing it), ".1" becomes ".2", then the live file
// becomes ".1". Missing files only set the ignored error.
void rotate(Logger& l) {
    l.out.close();
    std::error_code ignored;
    for (int i = l.keepFiles - 1; i >= 1; --i) {
        auto from = l.file.string() + "." + std::to_string(i);
        auto to = l.file.string() + "." + std::to_string(i + 1);
        std::filesystem::rename(from, to, ignored);
    }
    std::filesystem::rename(l.file, l.file.string() + ".1", ignored);
    l.out.open(l.file, std::ios::app);
    l.written = 0;
}

std::string isoTimestamp() {
    auto now = std::chrono::system_clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return buffer;
}

} // namespace

std::string formatLine(std::string_view tag, std::string_view message) {
    std::string line;
    if (!tag.empty()) {
        line += '[';
        line += tag;
        line += "] ";
    }
    if (message.size() <= kMaxMessageBytes) {
        line += message;
        return sanitizeUtf8(line);
    }
    // Cut before a character's first byte (a character has at most three continuation bytes), so
    // the kept part ends with a whole character.
    std::size_t kept = kMaxMessageBytes;
    // message[kept] is the first byte dropped. If a three-byte character starts one byte before
    // the limit, that byte is a continuation, so kept steps back once and the whole character
    // goes.
    for (int step = 0; step < 3 && (static_cast<unsigned char>(message[kept]) & 0xC0) == 0x80; ++step) --kept;
    line += message.substr(0, kept);
    line = sanitizeUtf8(line);
    line += " … (" + std::to_string(message.size() - kept) + " bytes cut)";
    return line;
}

void write(Level level, std::string_view tag, std::string_view message) {
    auto line = formatLine(tag, message);
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    if (level >= l.stderrLevel) {
        if (l.terminalWriter) {
            l.terminalWriter(level, line);
        } else {
            std::string out = terminalText(level, line);
            out += '\n';
            std::fwrite(out.data(), 1, out.size(), stderr);
        }
    }
    if (l.out.is_open()) {
        std::string entry = isoTimestamp() + " " + levelName(level) + " " + line + "\n";
        // Rotate before a line that would overflow the file, so the newest line is always in it.
        if (l.maxBytes > 0 && l.written > 0 && l.written + entry.size() > l.maxBytes) rotate(l);
        l.out << entry;
        // Flushed per entry, so lines already written outlast a crash of the process.
        l.out.flush();
        l.written += entry.size();
    }
    // Sinks get every level, whatever the stderr level. They run under the non-recursive mutex, so
    // a sink must not log or add or remove sinks.
    for (auto& [id, sink] : l.sinks) sink(level, line);
}

std::string terminalText(Level level, std::string_view line) {
    std::string text = level == Level::Log ? std::string() : std::string(levelName(level)) + ": ";
    text += line;
    return text;
}

TerminalWriter setTerminalWriter(TerminalWriter writer) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    // After the swap the parameter holds the former writer.
    std::swap(l.terminalWriter, writer);
    return writer;
}

void setStderrLevel(Level level) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    l.stderrLevel = level;
}

void setLogFile(const std::filesystem::path& file, std::uintmax_t maxBytes, int keepFiles) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    l.out.close();
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    l.file = file;
    l.maxBytes = maxBytes;
    // At least one, because rotation always produces a ".1".
    l.keepFiles = keepFiles < 1 ? 1 : keepFiles;
    l.out.open(file, std::ios::app);
    if (!l.out.is_open()) {
        // Written directly, since warning() would lock the mutex already held here.
        std::string text = "warning: [Log] Cannot open the log file " + file.string() + "; logging to stderr only\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return;
    }
    // The file is appended to, so its existing bytes count towards the limit.
    l.written = std::filesystem::file_size(file, error);
    if (error) l.written = 0;
}

void useAppDataLogFile() {
    try {
        setLogFile(paths::appDataDir() / "logs" / "korrin.log");
    } catch (const std::exception& e) {
        warning("Log", std::string("No log file: ") + e.what());
    }
}

void closeLogFile() {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    l.out.close();
}

int addSink(Sink sink) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    // Ids are not reused, so a stale one cannot remove a later sink.
    int id = l.nextSinkId++;
    l.sinks.emplace(id, std::move(sink));
    return id;
}

// Waits for a delivery in progress; once it returns, the sink is no longer called. An unknown id
// does nothing.
void removeSink(int id) {
    auto& l = logger();
    std::lock_guard lock(l.mutex);
    l.sinks.erase(id);
}

} // namespace korrin::log
