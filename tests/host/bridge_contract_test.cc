// The core against the bridge's one declaration (src/host/bridge_contract.json): the commands a
// front end registers are the declared ones with the declared arguments, in both directions, and
// the events the core may emit (EventHub takes only names of kBridgeEvents) are the declared ones.
#include "host/bridge_events.h"
#include "host/command_registry.h"
#include "host/core_services.h"
#include "host/event_hub.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace korrin::host {
namespace {

const std::filesystem::path kSourceDir = KORRIN_SOURCE_DIR;

Json contract() {
    std::ifstream in(kSourceDir / "src/host/bridge_contract.json");
    std::stringstream text;
    text << in.rdbuf();
    return parseJson(text.str());
}

// The contract's words for the registry's argument types.
std::string typeWord(ArgType type) {
    switch (type) {
    case ArgType::String: return "string";
    case ArgType::Number: return "number";
    case ArgType::Integer: return "integer";
    case ArgType::Boolean: return "boolean";
    case ArgType::Object: return "object";
    case ArgType::Array: return "array";
    case ArgType::Any: return "any";
    }
    return "?";
}

// A command's arguments in one line, "path: string, title?: string", so a difference reads at once.
std::map<std::string, std::string> registeredCommands(const CommandRegistry& commands) {
    std::map<std::string, std::string> result;
    for (const auto& name : commands.names()) {
        std::string line;
        for (const auto& arg : commands.arguments(name))
            line += (line.empty() ? "" : ", ") + arg.name + (arg.presence == Presence::Optional ? "?" : "") + ": " +
                    typeWord(arg.type);
        result[name] = line;
    }
    return result;
}

std::map<std::string, std::string> declaredCommands(const Json& declaration, bool desktopOnly) {
    std::map<std::string, std::string> result;
    for (const auto& command : declaration.at("commands")) {
        if ((command.value("frontEnds", "all") == "desktop") != desktopOnly) continue;
        std::string line;
        for (const auto& arg : command.at("args"))
            line += (line.empty() ? "" : ", ") + arg.at("name").get<std::string>() +
                    (arg.value("optional", false) ? "?" : "") + ": " + arg.at("type").get<std::string>();
        result[command.at("name").get<std::string>()] = line;
    }
    return result;
}

// Names in `a` that `b` lacks or declares otherwise, each with its arguments.
std::vector<std::string> notIn(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    std::vector<std::string> missing;
    for (const auto& [name, args] : a) {
        auto it = b.find(name);
        if (it == b.end() || it->second != args) missing.push_back(name + "(" + args + ")");
    }
    return missing;
}

class BridgeContractTest : public ::testing::Test {
protected:
    test::TempHome home;
    EventHub events;
    Json declaration = contract();
};

TEST_F(BridgeContractTest, EveryFrontEndRegistersTheDeclaredCommandsWithTheirArguments) {
    const auto declared = declaredCommands(declaration, false);
    ASSERT_GT(declared.size(), 30u);
    for (FrontEnd frontEnd : {FrontEnd::Serve, FrontEnd::Desktop}) {
        CommandRegistry commands;
        CoreServices services(commands, events, frontEnd, openAppStorage(),
                              std::make_unique<MemoryCredentialStore>(CredentialStoreStatus::NoSessionBus));
        const auto registered = registeredCommands(commands);
        EXPECT_EQ(notIn(registered, declared), std::vector<std::string>{}) << "registered, but not declared so";
        EXPECT_EQ(notIn(declared, registered), std::vector<std::string>{}) << "declared, but not registered so";
    }
}

// The window's own commands need GTK to be registered, so they are read from the sources: every
// command any source file registers that the core's services do not is a desktop command.
TEST_F(BridgeContractTest, TheWindowRegistersTheDeclaredDesktopCommands) {
    CommandRegistry core;
    CoreServices services(core, events, FrontEnd::Desktop, openAppStorage(),
                          std::make_unique<MemoryCredentialStore>(CredentialStoreStatus::NoSessionBus));
    const std::regex registration(R"re(\b(?:commands\.add|commands\.addAsync|windowCommand)\(\s*"([^"]+)")re");
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kSourceDir / "src")) {
        if (entry.path().extension() != ".cc") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), registration), end; it != end; ++it)
            if (!core.contains((*it)[1].str())) found.insert((*it)[1].str());
    }
    std::set<std::string> declared;
    for (const auto& [name, args] : declaredCommands(declaration, true)) declared.insert(name);
    EXPECT_GE(declared.size(), 5u);
    EXPECT_EQ(found, declared);
}

TEST_F(BridgeContractTest, TheCoreEmitsTheDeclaredEvents) {
    std::set<std::string> declared;
    for (const auto& event : declaration.at("events"))
        if (event.value("from", "core") == "core") declared.insert(event.at("name").get<std::string>());
    const std::set<std::string> emittable(kBridgeEvents.begin(), kBridgeEvents.end());
    EXPECT_EQ(emittable, declared);
}

} // namespace
} // namespace korrin::host
