#pragma once
// Runs the korrin executable of this build as a user runs it from a shell, for the tests of its
// commands.

#include <filesystem>
#include <string>

namespace korrin::test {

// The korrin executable: named by KORRIN_BINARY, else where the build puts it, seen from a test
// binary in tests/FOLDER/ of the build folder.
std::filesystem::path korrinBinary();

struct KorrinRun {
    int status = -1; // the exit status; -1 when it did not exit (a signal, the time limit)
    std::string out;
    std::string err;
};

struct KorrinRunOptions {
    std::string input{};                  // standard input
    std::filesystem::path folder{};       // the working folder; empty: this process's
    int timeoutSeconds = 0;               // a run that hangs ends after this long; 0: no limit
    bool terminal = false;                // on a pseudo-terminal (script), output and all
};

// Runs `korrin ARGUMENTS` (words as a shell reads them) and gives what it printed; its standard
// streams go through files in `scratch`, removed afterwards. Safe to call from several threads.
KorrinRun runKorrin(const std::string& arguments, const std::filesystem::path& scratch,
                    const KorrinRunOptions& options = {});

} // namespace korrin::test
