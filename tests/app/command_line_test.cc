// The command line of the korrin executable as a user meets it: the help of every command is the
// one the README shows, a command of subcommands given alone prints its help, and a usage error
// exits with 2 and CLI11's message.
#include "support/korrin_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace korrin {
namespace {

using Result = test::KorrinRun;

class CommandLine : public ::testing::Test {
protected:
    test::TempHome home;

    Result run(const std::string& arguments) { return test::runKorrin(arguments, home.path(), {.timeoutSeconds = 60}); }
};

std::string withoutTrailingBlankLines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The names listed under "Subcommands:" in a help text.
std::vector<std::string> subcommandsIn(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    bool listing = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == "Subcommands:") {
            listing = true;
            continue;
        }
        if (!listing) continue;
        if (!line.starts_with("  ")) break;
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// Every "$ korrin … --help" in the README's code blocks with the lines that follow it, up to the
// next command or the end of the block.
std::map<std::string, std::string> readmeHelps(const std::string& readme) {
    std::map<std::string, std::string> helps;
    std::istringstream lines(readme);
    std::string command;
    std::string text;
    auto keep = [&] {
        if (!command.empty()) helps[command] = withoutTrailingBlankLines(text);
        command.clear();
        text.clear();
    };
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("```")) {
            keep();
        } else if (line.starts_with("$ korrin") && line.ends_with("--help")) {
            keep();
            command = line.substr(2);
        } else if (!command.empty()) {
            text += line + '\n';
        }
    }
    return helps;
}

TEST_F(CommandLine, TheHelpOfEveryCommandIsTheOneInTheReadme) {
    // Every command and subcommand, found from the top level's help down.
    std::vector<std::string> commands = {"korrin"};
    std::map<std::string, std::string> actual;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string arguments = commands[i].substr(std::string("korrin").size());
        const Result help = run(arguments + " --help");
        ASSERT_EQ(help.status, 0) << commands[i];
        ASSERT_EQ(help.err, "") << commands[i];
        actual[commands[i] + " --help"] = withoutTrailingBlankLines(help.out);
        for (const auto& name : subcommandsIn(help.out)) commands.push_back(commands[i] + " " + name);
    }
    ASSERT_GT(commands.size(), 15u) << "the commands were not found in the help";

    const auto documented = readmeHelps(test::readFile(KORRIN_README));
    std::string expected;
    for (const auto& command : commands) expected += "$ " + command + " --help\n" + actual[command + " --help"] + "\n\n";
    for (const auto& [command, text] : actual) {
        const auto found = documented.find(command);
        ASSERT_NE(found, documented.end())
            << "README.md lacks `" << command << "`; its help blocks should read:\n" << expected;
        EXPECT_EQ(found->second, text) << "README.md's `" << command << "` differs; its help blocks should read:\n" << expected;
    }
    for (const auto& [command, text] : documented)
        EXPECT_TRUE(actual.contains(command)) << "README.md shows `" << command << "`, which is no command";

    // The line about the window belongs to the top level only.
    const std::string footer = "Without a command, korrin opens the desktop window.";
    for (const auto& [command, text] : actual)
        EXPECT_EQ(text.find(footer) != std::string::npos, command == "korrin --help") << command;
}

TEST_F(CommandLine, ACommandOfSubcommandsGivenAlonePrintsItsHelp) {
    for (const char* command : {"config", "kb", "model"}) {
        const Result alone = run(command);
        EXPECT_EQ(alone.status, 0) << command;
        EXPECT_EQ(alone.err, "") << command;
        EXPECT_EQ(alone.out, run(std::string(command) + " --help").out) << command;
        EXPECT_NE(alone.out.find(std::string("Usage: korrin ") + command + " [OPTIONS] [SUBCOMMAND]"), std::string::npos)
            << alone.out;
    }
}

TEST_F(CommandLine, AUsageErrorExitsWithTwoAndCli11sMessage) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    const Case cases[] = {
        {"--bogus", "The following argument was not expected: --bogus"},
        {"kb show", "id is required"},
        {"kb stats list", "The following argument was not expected: list"},
        {"ask --extend 30 Problem", "--extend: Value 30 not in range 0 to 20"},
        {"ask Problem --rounds viele", "Could not convert: --rounds = viele"},
        {"config set scoreThreshold", "key value: At least 2 required but received 1"},
        {"kb search x --limit 0", "--limit: Value 0 not in range 1 to 1000000"},
        {"serve --port 70000", "--port: Value 70000 not in range 0 to 65535"},
    };
    for (const auto& c : cases) {
        const Result result = run(c.arguments);
        EXPECT_EQ(result.status, 2) << c.arguments;
        EXPECT_EQ(result.out, "") << c.arguments;
        EXPECT_EQ(result.err, std::string(c.message) + "\nRun with --help for more information.\n") << c.arguments;
    }
}

} // namespace
} // namespace korrin
