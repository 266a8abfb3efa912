/*
 * Runs the host commands by name and maps their results to JSON. Unknown names are refused first,
 * then arguments that are not an object. Each branch reads all its strings before it calls the
 * command, so a failed check leaves the disk untouched.
 */
#include "host/commands/host_commands.h"

#include "core/core_texts.h"
#include "core/error.h"
#include "host/commands/tovik_config.h"
#include "host/commands/write_journal_file.h"

#include <string>

namespace korrin::host {
namespace {

constexpr std::string_view kWriteJournalFile = "write_journal_file";
constexpr std::string_view kSaveConfig = "save_config";
constexpr std::string_view kLoadConfig = "load_config";
constexpr const char* kPathArgument = "path";
constexpr const char* kContentArgument = "content";
constexpr const char* kVaultPathArgument = "vaultPath";

// Null counts as missing, so {"path": null} and {} give the same message. An empty string passes;
// judging the content is left to the command.
std::string stringArgument(std::string_view command, const Json& args, const char* name) {
    auto found = args.find(name);
    if (found == args.end() || found->is_null())
        throw Error(std::string(command) + ": das Argument \"" + name + "\" fehlt");
    if (!found->is_string())
        throw Error(std::string(command) + ": das Argument \"" + name + "\" muss " + std::string(kKindText) + " sein");
    return found->get<std::string>();
}

} // namespace

bool isHostCommand(std::string_view name) {
    return name == kWriteJournalFile || name == kSaveConfig || name == kLoadConfig;
}

Json runHostCommand(std::string_view name, const Json& args, const settings::AppSettings& current) {
    if (!isHostCommand(name)) throw Error("unbekannter Host-Befehl: " + std::string(name));
    // A call without arguments may send nothing at all.
    const Json noArguments = Json::object();
    // Both choices are const lvalues, so the reference binds without copying what may be a large
    // content argument.
    const Json& given = args.is_null() ? noArguments : args;
    if (!given.is_object()) throw Error(std::string(name) + ": die Argumente müssen ein JSON-Objekt sein");

    if (name == kWriteJournalFile) {
        auto path = stringArgument(name, given, kPathArgument);
        auto content = stringArgument(name, given, kContentArgument);
        write_journal_file(current, path, content);
        return nullptr;
    }
    if (name == kSaveConfig) {
        save_config(stringArgument(name, given, kVaultPathArgument));
        return nullptr;
    }
    // Only load_config is left here. A name added to isHostCommand without its own branch above
    // would end up here and answer the stored path.
    auto vaultPath = load_config();
    return vaultPath ? Json(*vaultPath) : Json(nullptr);
}

} // namespace korrin::host
