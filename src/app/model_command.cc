// `korrin model`: the sentence encoder's files in the model cache.
//   status     where the cache is, which files are there, and in one line which embedder a
//              session will use and why
//   download   fetches the missing files now (a progress bar on a terminal) and checks they load
//   remove     deletes the cached files (and unfinished downloads)
// Sessions fetch missing files themselves; this command lets a user do it ahead, see why a
// session took the fallback, or free the space.

#include "app/commands.h"
#include "app/terminal_output.h"

#include "core/error.h"
#include "knowledge/hashing_embedder.h"
#include "knowledge/model_files.h"
#include "knowledge/sentence_encoder.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

namespace korrin::app {
namespace {

using knowledge::ModelLoadProgress;

constexpr const char* kModelName = "all-MiniLM-L6-v2";

// The size is read from the class constant HashingEmbedder::dim, so the name can be printed
// without building an embedder.
std::string fallbackName() {
    return "the HashingEmbedder fallback (" + std::to_string(knowledge::HashingEmbedder::dim) + " components)";
}

// The size comes from the loaded encoder's own config. Status and download can therefore name the
// encoder this way only after load has succeeded; the branch for files still missing uses
// kModelName alone.
std::string encoderName(const knowledge::SentenceEncoder& encoder) {
    return std::string("the sentence encoder ") + kModelName + " (" + std::to_string(encoder.config().hiddenSize) +
           " components)";
}

// Megabytes are decimal here, 1e6 bytes each, with one digit after the point: 2,345,678 bytes
// become "2.3 MB".
std::string megabytes(std::uint64_t bytes) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << static_cast<double>(bytes) / 1e6 << " MB";
    return text.str();
}

// Each outcome printed here ends in 0, also when files are missing or do not load: reporting the
// state is the job, and the text carries the result.
int status(std::ostream& out) {
    const auto folder = knowledge::sentenceEncoderDirectory();
    const auto source = knowledge::ModelSource::fromEnvironment();
    const auto missing = knowledge::missingModelFiles(folder);
    out << "Model cache: " << folder.string() << '\n';
    for (const auto& name : knowledge::modelFileNames()) {
        std::error_code error;
        // The overload with an error_code does not throw when a file is absent. A size that cannot
        // be read for another reason is printed as missing too.
        const auto size = std::filesystem::file_size(folder / name, error);
        out << "  " << std::left << std::setw(22) << name << (error ? std::string("missing") : std::to_string(size) + " bytes")
            << '\n';
    }
    out << "Embedder: ";
    if (missing.empty()) {
        try {
            // The list above shows only that the files exist. Loading them here shows whether they
            // can be used, so a damaged file is listed with its size and still leads to the
            // fallback line.
            auto encoder = knowledge::SentenceEncoder::load(folder);
            out << encoderName(*encoder) << ": its files are in the model cache and load.\n";
        } catch (const std::exception& e) {
            out << fallbackName() << ": the cached model files do not load (" << e.what()
                << "); `korrin model remove` and `korrin model download` fetch them anew.\n";
        }
        return 0;
    }
    // The hub is asked only when a file is missing; with a complete cache the answer above does
    // not depend on it. A result that holds a value is the reason the hub cannot be used.
    if (auto problem = knowledge::modelHubProblem(source)) {
        out << fallbackName() << ": model files are missing and the model hub " << source.hubUrl << " cannot be reached ("
            << *problem << ").\n";
    } else {
        out << "the sentence encoder " << kModelName << ", once a session has fetched the missing files from "
            << source.hubUrl << " (or run `korrin model download`); should that fail, " << fallbackName() << ".\n";
    }
    return 0;
}

// One line per file, redrawn in place on a terminal; a line per finished file elsewhere.
class ProgressBar {
public:
    // The stream is kept by reference and must outlive the bar. One bar serves the files one after
    // another, with m_drawn carried from call to call.
    ProgressBar(std::ostream& out, bool terminal) : m_out(out), m_terminal(terminal) {}

    void operator()(const ModelLoadProgress& progress) {
        // A file counts as finished only when its total is known and has been reached. An empty
        // file with a known total of 0 is finished at its first report.
        const bool done = progress.bytesTotal && progress.bytesDone == *progress.bytesTotal;
        // Away from a terminal the reports in between are dropped, so a pipe or a log file gets no
        // carriage returns.
        if (!m_terminal) {
            if (done) m_out << progress.file << ": " << progress.bytesDone << " bytes\n" << std::flush;
            return;
        }
        constexpr int kWidth = 30;
        std::ostringstream line;
        line << '\r' << std::left << std::setw(22) << progress.file << ' ';
        // A total of zero would be a division by zero below, so it is treated like an unknown one
        // and only the amount fetched is shown.
        if (progress.bytesTotal && *progress.bytesTotal > 0) {
            const double share = static_cast<double>(progress.bytesDone) / static_cast<double>(*progress.bytesTotal);
            // The cast cuts off instead of rounding. At a share of 0.5 there are 15 of 30 marks
            // and 50%; at 0.999 there are 29 marks and 99%, so the bar is not full before the last
            // byte.
            const int filled = static_cast<int>(share * kWidth);
            line << '[' << std::string(static_cast<std::size_t>(filled), '#') << std::string(static_cast<std::size_t>(kWidth - filled), '.')
                 << "] " << std::right << std::setw(3) << static_cast<int>(share * 100) << "%  " << megabytes(progress.bytesDone)
                 << " of " << megabytes(*progress.bytesTotal);
        } else {
            line << megabytes(progress.bytesDone);
        }
        // Blanks over what a longer line drawn before left behind, so no escape sequence is needed.
        std::string text = line.str();
        // The length is taken before the padding is added. If the blanks were counted, they would
        // be carried into each later redraw. After a line of 70 characters, one of 68 gets two
        // blanks.
        const std::size_t drawn = text.size();
        if (drawn < m_drawn) text.append(m_drawn - drawn, ' ');
        // A finished line is followed by a line break, so the next file starts on an empty row
        // with nothing to cover.
        m_drawn = done ? 0 : drawn;
        m_out << text << (done ? "\n" : "") << std::flush;
    }

private:
    std::ostream& m_out;
    bool m_terminal;
    std::size_t m_drawn = 0;
};

int download(std::ostream& out, std::ostream& err, bool terminal) {
    const auto folder = knowledge::sentenceEncoderDirectory();
    const auto source = knowledge::ModelSource::fromEnvironment();
    // This list is taken before the fetch and filters the progress reports below. Taken later, it
    // would no longer name the files that had just arrived.
    const auto missing = knowledge::missingModelFiles(folder);
    if (missing.empty()) {
        out << "All model files are in " << folder.string() << ".\n";
    } else {
        out << "Fetching " << missing.size() << " file(s) from " << source.hubUrl << " into " << folder.string() << '\n';
        ProgressBar bar(out, terminal);
        try {
            // Files already there are reported by the download too; only new ones are shown.
            knowledge::ensureModelFiles(folder, source, [&](const ModelLoadProgress& progress) {
                if (std::find(missing.begin(), missing.end(), progress.file) != missing.end()) bar(progress);
            });
        } catch (const std::exception& e) {
            // The bar may have stopped in the middle of its row, so a line break comes first to
            // keep the message from running into it.
            if (terminal) out << '\n';
            err << "model download: " << e.what() << '\n';
            return 1;
        }
    }
    try {
        // This check also runs when nothing had to be fetched, so `korrin model download` on a
        // full cache still returns 1 if the files do not load.
        auto encoder = knowledge::SentenceEncoder::load(folder);
        out << "Sessions will use " << encoderName(*encoder) << ".\n";
        return 0;
    } catch (const std::exception& e) {
        err << "model download: the files do not load: " << e.what()
            << "; `korrin model remove` and `korrin model download` fetch them anew\n";
        return 1;
    }
}

// An empty cache is a success, so the command can be repeated; only an exception from the removal
// gives 1.
int remove(std::ostream& out, std::ostream& err) {
    const auto folder = knowledge::sentenceEncoderDirectory();
    try {
        const auto removed = knowledge::removeModelFiles(folder);
        if (removed.empty()) {
            out << "No model files in " << folder.string() << ".\n";
            return 0;
        }
        out << "Removed";
        for (std::size_t i = 0; i < removed.size(); ++i) out << (i ? ", " : " ") << removed[i];
        out << " from " << folder.string() << ".\n";
        return 0;
    } catch (const std::exception& e) {
        err << "model remove: " << e.what() << '\n';
        return 1;
    }
}

} // namespace

// The action lives in a shared_ptr because the callbacks and the stored closure run after this
// function has returned. `selected` is held by reference and must still exist when parsing ends.
void addModelCommand(CLI::App& app, SelectedCommand& selected) {
    auto action = std::make_shared<std::string>();
    auto* model = app.add_subcommand("model", "Show, fetch or remove the sentence encoder's model files");
    model->require_subcommand(0, 1);
    model->add_subcommand("status", "Where the model cache is, which files it holds and which embedder sessions use")
        ->callback([action] { *action = "status"; });
    model->add_subcommand("download", "Fetch the missing model files from the model hub now")
        ->callback([action] { *action = "download"; });
    model->add_subcommand("remove", "Delete the model files from the cache")->callback([action] { *action = "remove"; });
    // This only stores the work. The main function runs it after parsing, once the log is set up,
    // and the action is read at that point.
    model->final_callback([action, &selected] {
        selected = [action] {
            if (*action == "status") return status(std::cout);
            if (*action == "download") return download(std::cout, std::cerr, terminalTraitsOf(STDOUT_FILENO).terminal);
            // An empty action would end up here too. It does not, because main prints the help and
            // returns when `korrin model` is given without a subcommand, before it runs the stored
            // closure.
            return remove(std::cout, std::cerr);
        };
    });
}

} // namespace korrin::app
