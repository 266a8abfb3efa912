/*
 * Carries out the `config` subcommands: parsing fills one shared request, which runConfigCommand
 * later hands to the function for its action. That function opens the storage and credential store
 * anew, works through a SettingsStore or ProfileStore, and returns the exit status. What is read
 * leaves through a masked JSON copy, and what is written goes through patchConfig as one dotted
 * path, after the key has been checked and service names respelled. Secrets take a separate way
 * in, from the input stream, and are refused as arguments. Results go to `out`, notes and errors
 * to `err`.
 */
#include "app/config_command.h"

#include "app/app_texts.h"
#include "app/commands.h"

#include "core/credential_store.h"
#include "core/engine_loop.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/log.h"
#include "core/text.h"
#include "engine/profile_store.h"
#include "engine/session_texts.h"
#include "providers/key_mask.h"
#include "providers/model_list.h"
#include "providers/provider_setup.h"
#include "settings/base_url.h"
#include "settings/settings_store.h"
#include "settings/settings_texts.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <termios.h>
#include <unistd.h>

namespace korrin::app {
namespace {

using settings::SettingsStore;

// The range of each number field the settings panel offers (its stepper's bounds). The panel
// stores a number typed outside it as it is, and so does `config set`, with a warning.
struct PanelRange {
    // A top-level setting name, compared with the whole key; both bounds below count as inside the
    // range.
    std::string_view setting;
    double least;
    double most;
};
constexpr PanelRange kPanelRanges[] = {
    {"innerLoopMaxRounds", 1, 20},  {"devilMinRounds", 1, 10},        {"outerLoopMaxCycles", 1, 10},
    {"scoreThreshold", 1, 100},     {"similarityThreshold", 0.5, 0.99},
};

// Splits "providerConfigs.Claude.model" into its parts.
std::vector<std::string> splitKey(const std::string& key) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : key) {
        if (c == '.') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    // The last part is added even when it is empty, so the result has at least one element and
    // callers may use the first and last part unchecked: "scoreThreshold" gives one part, "a."
    // gives "a" and "".
    parts.push_back(part);
    return parts;
}

// Builds the copy that both `show` and `get` print, so a key masked here is masked in either
// command.
Json maskedSettings(const SettingsStore& store) {
    // The keys have to be included at first, because the masked form is computed from the real
    // key; the loop below then overwrites each one in this copy only.
    Json json = settings::toJson(store.config(), settings::ApiKeys::Include);
    if (json.contains("providerConfigs") && json["providerConfigs"].is_object()) {
        for (auto it = json["providerConfigs"].begin(); it != json["providerConfigs"].end(); ++it) {
            auto& entry = it.value();
            if (entry.contains("apiKey") && entry["apiKey"].is_string())
                entry["apiKey"] = providers::maskApiKey(entry["apiKey"].get<std::string>());
        }
    }
    // Not even part of a password is shown; only whether the credential store holds one.
    if (json.contains("teamStore") && json["teamStore"].is_object()) {
        const auto& team = store.config().teamStore;
        json["teamStore"].erase("password");
        json["teamStore"]["hasPassword"] = team && team->hasPassword();
    }
    return json;
}

// A string is printed bare, so that a script can use it without stripping quotes; numbers,
// booleans, objects and arrays are printed as JSON.
void printValue(std::ostream& out, const Json& value) {
    if (value.is_string()) out << value.get<std::string>() << '\n';
    else out << toJsonText(value) << '\n';
}

bool isTextSetting(const std::vector<std::string>& parts) {
    static const std::vector<std::string> topLevelTexts = {"activeProvider", "agentModel", "teacherModel",
                                                           "sessionMode", "outputPath", "openRouterReferer"};
    static const std::vector<std::string> nestedTexts = {"model", "baseUrl", "host", "url", "displayName"};
    const auto& last = parts.back();
    // Only the last part decides for a nested key: providerConfigs.Claude.model ends in "model"
    // and is text, while ollamaConfig.port is not listed and is read as JSON.
    if (parts.size() == 1) return std::find(topLevelTexts.begin(), topLevelTexts.end(), last) != topLevelTexts.end();
    return std::find(nestedTexts.begin(), nestedTexts.end(), last) != nestedTexts.end();
}

// A value on the command line: a text setting takes the words as they are (or a JSON string
// literal); every other setting takes JSON (90, 0.75, true).
Json parseCommandLineValue(const std::vector<std::string>& parts, const std::string& value) {
    if (isTextSetting(parts)) {
        // Only a JSON string literal is unwrapped. A model typed as 123 parses as a number, so the
        // raw words are kept and the setting becomes the text "123"; typed as "123" with its
        // quotes, it loses the quotes.
        auto parsed = tryParseJson(value);
        if (parsed && parsed->is_string()) return *parsed;
        return value;
    }
    auto parsed = tryParseJson(value);
    return parsed ? *parsed : Json(value); // the strict reader then names the expected type
}

// A role's service is taken in any case too ("openai" → "OpenAI"); an unknown name stays for the
// strict reader to refuse with the list of the five.
void spellServices(const std::vector<std::string>& parts, Json& value) {
    // Changes the role in place and passes over whatever does not have the expected shape, leaving
    // it to be judged when the change is written.
    auto spell = [](Json& role) {
        if (!role.is_object() || !role.contains("service") || !role["service"].is_string()) return;
        if (auto provider = providerNamed(role["service"].get<std::string>())) role["service"] = *provider;
    };
    // With two parts, as in roleModels.NAME, the value is one role's object. With one part it is
    // the whole roleModels object, and each entry in it is a role.
    if (parts.size() == 2) spell(value);
    else if (value.is_object())
        for (auto& [role, entry] : value.items()) spell(entry);
}

// The stores are given a raw pointer and a reference into this object, so each command declares it
// before its SettingsStore; locals are destroyed in reverse order, and the store goes first.
struct Environment {
    std::unique_ptr<KeyValueStorage> storage = openAppStorage();
    std::unique_ptr<CredentialStore> credentials = openCredentialStore();
};

// Where each service's requests go: its baseUrl, or the public address; Ollama's host and port.
// Beside the JSON (on the error stream, as the other notes), so that the JSON stays readable by tools.
void printAddresses(const settings::AppSettings& config, std::ostream& err) {
    err << "Adressen der Dienste (providerConfigs.NAME.baseUrl; Ollama: ollamaConfig.host und ollamaConfig.port):\n";
    for (const auto& service : settings::kServices) {
        const std::string_view name = service.name;
        std::string address;
        // An empty public address marks the service that is reached by host and port; if the
        // settings have no ollamaConfig, its defaults supply both.
        if (service.publicAddress.empty()) {
            const auto ollama = config.ollamaConfig.value_or(settings::OllamaConfig::defaults());
            address = providers::ollamaAddress(ollama.get(&settings::OllamaConfig::host),
                                               std::to_string(ollama.get(&settings::OllamaConfig::port)));
        } else {
            const auto* entry = config.providerConfigs ? config.providerConfigs->find(name) : nullptr;
            // An empty baseUrl counts like an absent one, so the public address is shown with its
            // note.
            if (entry && entry->baseUrl && !entry->baseUrl->empty()) address = *entry->baseUrl;
            else address = std::string(service.publicAddress) + " (öffentliche Adresse)";
        }
        // Pads the names to a column of 12, so a six-letter name gets six spaces. The subtraction
        // is unsigned: a name longer than 12 characters would wrap around, and the column must be
        // widened before one is added.
        err << "  " << name << std::string(12 - name.size(), ' ') << address << '\n';
    }
}

// The warning for a key that the service's address would carry unencrypted to another machine.
void warnOfPlainHttp(const settings::AppSettings& config, const std::string& service, std::ostream& err) {
    // Without an entry or a baseUrl of its own the service has no configured address to warn
    // about.
    const auto* entry = config.providerConfigs ? config.providerConfigs->find(service) : nullptr;
    if (!entry || !entry->baseUrl) return;
    if (auto warning = settings::plainHttpKeyWarning(service, *entry->baseUrl, config.serviceHasKey(service)))
        err << *warning << '\n';
}

// Only the JSON goes to `out`; addresses and notes go to `err`, and none of the notes changes the
// exit status of 0.
int show(std::ostream& out, std::ostream& err) {
    Environment env;
    SettingsStore store(env.storage.get(), *env.credentials);
    out << toJsonText(maskedSettings(store)) << '\n';
    printAddresses(store.config(), err);
    if (!store.keysPersist()) err << store.credentialWarning() << '\n';
    // One note for each service whose key comes from its environment variable, naming that
    // variable.
    for (auto name : settings::kProviderNames)
        if (store.keyFromEnvironment(std::string(name)))
            err << keyFromEnvironmentMessage(name, settings::apiKeyEnvironmentVariable(name)) << '\n';
    return 0;
}

int get(const std::string& key, std::ostream& out, std::ostream& err) {
    Environment env;
    SettingsStore store(env.storage.get(), *env.credentials);
    // The walk starts from the masked copy, so asking for an apiKey by its path prints the masked
    // form, and teamStore.password is reported as not set because it was erased there.
    Json value = maskedSettings(store);
    for (const auto& part : splitKey(key)) {
        // Going below a plain value fails like an unknown name: scoreThreshold.x stops at the
        // second part, since a number has no members.
        if (!value.is_object() || !value.contains(part)) {
            err << notSetMessage(key) << '\n';
            return 1;
        }
        // The member lives inside the value it is about to replace, so it is copied out first.
        value = Json(value[part]);
    }
    printValue(out, value);
    return 0;
}

// The warning for a number outside the panel's range of the setting; none inside it or for other
// settings.
std::optional<std::string> rangeWarning(const std::vector<std::string>& parts, const Json& value) {
    // Only top-level numbers have a range, so a nested key or a text value ends here.
    if (parts.size() != 1 || !value.is_number()) return std::nullopt;
    for (const auto& range : kPanelRanges) {
        if (parts[0] != range.setting) continue;
        const double number = value.get<double>();
        // The bounds themselves give no warning: scoreThreshold 100 passes quietly, 101 is
        // reported.
        if (number >= range.least && number <= range.most) return std::nullopt;
        return outsidePanelRangeMessage(parts[0], jsonNumberText(value), numberToString(range.least),
                                        numberToString(range.most));
    }
    return std::nullopt;
}

// Checks the key before opening anything: respelling, then secrets, then the shape of the path.
// Refusals return 1 with the settings unchanged; warnings about an accepted value come after the
// write.
int set(const std::string& key, const std::string& rawValue, std::ostream& err) {
    // The path is corrected here because the write below uses these parts:
    // providerConfigs.openai.model must reach the entry "OpenAI", not create or miss one under
    // another spelling. An unknown name stays as typed.
    auto parts = splitKey(key);
    // Service names are taken in any case and kept as the program spells them.
    if (parts.size() == 3 && parts[0] == "providerConfigs")
        if (auto provider = providerNamed(parts[1])) parts[1] = *provider;
    // Arguments can be seen in the shell history and the process list, so a key is refused
    // whatever path leads to it; `config set-key` reads it from the input instead.
    if (parts.back() == "apiKey") {
        err << kKeyNotFromArguments << '\n';
        return 1;
    }
    // A password could also arrive inside a JSON object for the whole teamStore, so that value is
    // parsed early just to look for the member. A value that is not an object contains none and
    // goes on to the later checks.
    const bool teamStoreWhole = parts.size() == 1 && parts[0] == "teamStore";
    if (parts[0] == "teamStore" &&
        (parts.back() == "password" || (teamStoreWhole && parseCommandLineValue(parts, rawValue).contains("password")))) {
        err << kPasswordNotFromArguments << '\n';
        return 1;
    }
    // The accepted depths: one part for a top-level setting, two under ollamaConfig, roleModels or
    // teamStore, three under providerConfigs. So providerConfigs.Claude alone is refused, as is
    // ollamaConfig.host.x.
    if (parts.size() > 3 || (parts.size() == 3 && parts[0] != "providerConfigs") ||
        (parts.size() == 2 && parts[0] != "ollamaConfig" && parts[0] != "roleModels" && parts[0] != "teamStore")) {
        err << "config set: " << settings::notASettingMessage(key) << '\n';
        return 1;
    }
    Environment env;
    // Without storage there is nowhere to write, so the command stops instead of reporting success
    // for a change that would be lost.
    if (!env.storage) {
        err << kNothingStored << '\n';
        return 1;
    }
    SettingsStore store(env.storage.get(), *env.credentials);
    Json value = parseCommandLineValue(parts, rawValue);
    // The active service is stored in the program's spelling, so "openai" becomes "OpenAI"; an
    // unknown name is refused here, before the store sees it.
    if (parts.size() == 1 && parts[0] == "activeProvider" && value.is_string()) {
        auto provider = providerNamed(value.get<std::string>());
        if (!provider) {
            err << "config set: " << settings::notAProviderMessage(value.get<std::string>()) << '\n';
            return 1;
        }
        value = *provider;
    }
    // Has to come before the write, since it corrects the value that is about to be stored.
    if (parts[0] == "roleModels") spellServices(parts, value);
    // One member by its path, applied to the record as stored at the moment of writing: every
    // other member stays as stored, also beside it in the same entry, and members this version
    // does not know never stand in its way.
    try {
        store.patchConfig({settings::SettingsChange{parts, value}});
    } catch (const Error& e) {
        err << "config set: " << e.message() << '\n';
        return 1;
    }
    // Reached only once the value has been written, so the warning does not undo it and the exit
    // status stays 0.
    if (auto warning = rangeWarning(parts, value)) err << *warning << '\n';
    // Reads the configuration again from the store, so that the check sees the address just
    // written.
    if (parts.size() == 3 && parts[2] == "baseUrl") warnOfPlainHttp(store.config(), parts[1], err);
    return 0;
}

// `config models SERVICE`: the models the service lists, one per line, asked with the stored
// address and key as the settings panel's "Modelle laden" asks.
int models(const std::string& typed, std::ostream& out, std::ostream& err) {
    // An unknown service name is a usage error and returns 2; a missing key or a failed request
    // returns 1.
    const auto named = providerNamed(typed);
    if (!named) {
        err << "config models: " << settings::notAProviderMessage(typed) << '\n';
        return 2;
    }
    Environment env;
    SettingsStore store(env.storage.get(), *env.credentials);
    const settings::AppSettings config = store.config();
    // Checked before the request, so a missing key is named directly instead of showing up as the
    // service's refusal.
    if (!config.serviceHasKey(*named)) {
        err << engine::missingApiKeyMessage(*named) << '\n';
        return 1;
    }
    try {
        // Waits for the whole list before the first id is printed, so a failed request leaves
        // `out` empty.
        const auto ids = runSync<std::vector<std::string>>([&]() { return providers::listModels(config, *named); });
        for (const auto& id : ids) out << id << '\n';
        return 0;
    } catch (const Error& e) {
        err << e.message() << '\n';
        return 1;
    }
}

// Reads one line from the input; on a terminal without echo.
std::string readSecretLine(std::istream& in, std::ostream& err, const std::string& prompt) {
    // Echo is switched off only when the stream is std::cin itself and standard input is a
    // terminal. Piped input or another stream is read without a prompt, which lets scripts supply
    // the secret.
    const bool terminal = &in == &std::cin && ::isatty(STDIN_FILENO);
    termios saved{};
    if (terminal) {
        err << prompt << std::flush;
        ::tcgetattr(STDIN_FILENO, &saved);
        // Changes a copy and keeps `saved` as it was, because the terminal settings outlast the
        // process and must be put back after reading.
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // At the end of the input the line stays empty, which the callers treat as nothing typed.
    std::string line;
    std::getline(in, line);
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        // The user's Enter was not echoed either, so the line break is written here to keep later
        // output off the prompt's line.
        err << '\n';
    }
    return trim(line);
}

// `config set-key team`: the team store's password, kept in the credential store as a key is.
int setTeamPassword(std::istream& in, std::ostream& out, std::ostream& err) {
    Environment env;
    // Asked before the prompt, so that nobody types a password that could not be kept; the message
    // names the environment variable to use instead.
    if (!env.credentials->persistent()) {
        err << "config set-key: " << credentialStoreWarning(env.credentials->status()) << '\n'
            << passwordNotKeptMessage(settings::kTeamPasswordVariable) << '\n';
        return 1;
    }
    const auto password = readSecretLine(in, err, std::string(kTeamPasswordPrompt));
    // An empty line stops before the store is opened, so pressing Enter by mistake leaves a stored
    // password in place.
    if (password.empty()) {
        err << kNoPasswordTyped << '\n';
        return 1;
    }
    SettingsStore store(env.storage.get(), *env.credentials);
    try {
        // The same path that `config set` refuses; here the value came from the input, not from an
        // argument.
        store.patchConfig({settings::SettingsChange{{"teamStore", "password"}, password}});
    } catch (const Error& e) {
        err << "config set-key: " << e.message() << '\n';
        return 1;
    }
    out << kTeamPasswordStored << '\n';
    return 0;
}

int setKey(const std::string& typed, std::istream& in, std::ostream& out, std::ostream& err) {
    // Compared first and in any case, because the team store's name would otherwise be looked up
    // as a service.
    if (toLowerCase(typed) == settings::kTeamPasswordName) return setTeamPassword(in, out, err);
    const auto named = providerNamed(typed);
    // The order matters: the name is dereferenced only if it was found. findService must know each
    // name that providerNamed can return, as its result is used without a check.
    if (!named || !settings::findService(*named)->takesKey()) {
        err << notAServiceWithKeyMessage(typed) << '\n';
        return 1;
    }
    const std::string& provider = *named;
    Environment env;
    if (!env.credentials->persistent()) {
        err << "config set-key: " << credentialStoreWarning(env.credentials->status()) << '\n'
            << keyNotKeptMessage(settings::apiKeyEnvironmentVariable(provider)) << '\n';
        return 1;
    }
    auto key = readSecretLine(in, err, "API-Key für " + provider + ": ");
    if (key.empty()) {
        // The answer to the German question above.
        err << "config set-key: kein Key eingegeben; nichts geändert\n";
        return 1;
    }
    SettingsStore store(env.storage.get(), *env.credentials);
    try {
        store.patchConfig({settings::SettingsChange{{"providerConfigs", provider, "apiKey"}, key}});
    } catch (const Error& e) {
        err << "config set-key: " << e.message() << '\n';
        return 1;
    }
    // Confirms with the masked key, so the user can recognise which one was stored without the
    // whole key appearing on the screen.
    out << "API-Key für " << provider << " gespeichert (" << providers::maskApiKey(key) << ").\n";
    warnOfPlainHttp(store.config(), provider, err);
    return 0;
}

int profiles(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    auto storage = openAppStorage();
    engine::ProfileStore store(storage.get());
    // Leaving out the action means the same as `list`.
    if (arguments.empty() || arguments[0] == "list") {
        const auto& state = store.getState();
        for (const auto& profile : store.allProfiles()) {
            // Both agents may use the same profile: its line then starts with "* A B ", that of
            // agent A's alone with "* A ", and an unused one with two spaces.
            std::string marks;
            if (profile.id == state.agentAProfileId) marks += " A";
            if (profile.id == state.agentBProfileId) marks += " B";
            out << (marks.empty() ? "  " : "*" + marks + " ") << profile.id << "  " << profile.emoji << ' '
                << profile.name << (profile.isBuiltin ? "" : " (eigenes Profil)") << '\n';
        }
        out << "Agent A: " << state.agentAName << " (" << state.agentAProfileId << "), Agent B: " << state.agentBName
            << " (" << state.agentBProfileId << ")\n";
        return 0;
    }
    if ((arguments[0] == "use-a" || arguments[0] == "use-b") && arguments.size() == 2) {
        // The id is checked before either setter is called, so a mistyped id leaves the current
        // choice as it was.
        if (!store.getProfile(arguments[1])) {
            err << notAProfileMessage("config profiles", arguments[1]) << '\n';
            return 1;
        }
        if (arguments[0] == "use-a") store.setAgentAProfile(arguments[1]);
        else store.setAgentBProfile(arguments[1]);
        // The setters' results are not looked at here; whether the choice was written is asked
        // right after the one change it refers to.
        if (!store.lastChangeStored()) {
            err << kChoiceNotStored << '\n';
            return 1;
        }
        return 0;
    }
    // Also reached by `use-a` or `use-b` without an id, since those need exactly two arguments.
    err << kProfilesUsage << '\n';
    return 2;
}

} // namespace

// Ignores case but needs the whole name: "openai" gives "OpenAI", "open" gives nothing. The result
// is the program's own spelling, which the settings paths and lookups here use.
std::optional<std::string> providerNamed(std::string_view typed) {
    const std::string lowered = toLowerCase(typed);
    for (auto name : settings::kProviderNames)
        if (toLowerCase(name) == lowered) return std::string(name);
    return std::nullopt;
}

// An action counts only with its exact number of arguments; otherwise it falls through to the
// usage text and 2. The streams are parameters, so a caller can run commands without the real
// terminal.
int runConfigCommand(const ConfigRequest& request, std::istream& in, std::ostream& out, std::ostream& err) {
    try {
        const auto& a = request.arguments;
        if (request.action == "show") return show(out, err);
        if (request.action == "get" && a.size() == 1) return get(a[0], out, err);
        if (request.action == "set" && a.size() == 2) return set(a[0], a[1], err);
        if (request.action == "set-key" && a.size() == 1) return setKey(a[0], in, out, err);
        if (request.action == "profiles") return profiles(a, out, err);
        if (request.action == "models" && a.size() == 1) return models(a[0], out, err);
        err << kConfigUsage << '\n';
        return 2;
    } catch (const std::exception& e) {
        // Catches what the commands let through, such as an exception while the stores are opened,
        // and turns it into a message and status 1.
        err << "config: " << e.what() << '\n';
        return 1;
    }
}

void addConfigCommand(CLI::App& app, SelectedCommand& selected) {
    // Shared because the callbacks run after this function has returned; each of them holds its
    // own reference to the one request.
    auto config = std::make_shared<ConfigRequest>();
    auto* configCommand = app.add_subcommand("config", "Show and change the settings, keys and agent profiles");
    // At most one subcommand may be given. The options below all fill the same `arguments` vector,
    // so two at once would mix their values.
    configCommand->require_subcommand(0, 1);
    configCommand->add_subcommand("show", "Print the settings as JSON (API keys masked), then where each service's requests go")
        ->callback([config] { config->action = "show"; });
    auto* get = configCommand->add_subcommand("get", "Print one setting, e.g. providerConfigs.Claude.model");
    get->add_option("key", config->arguments, "Setting name, dotted for nested ones")->required()->expected(1);
    get->callback([config] { config->action = "get"; });
    auto* set = configCommand->add_subcommand("set", "Change one setting, e.g. `set scoreThreshold 90`");
    set->add_option("key value", config->arguments, "Setting name and its value (JSON where it is not text)")
        ->required()
        ->expected(2);
    set->callback([config] { config->action = "set"; });
    std::string withKey;
    for (auto name : settings::servicesWithKey()) withKey += (withKey.empty() ? "" : ", ") + std::string(name);
    auto* setKey = configCommand->add_subcommand(
        "set-key", "Store the API key of a service (" + withKey + "); reads it from standard input");
    setKey->add_option("provider", config->arguments, "Service name")->required()->expected(1);
    setKey->callback([config] { config->action = "set-key"; });
    auto* models = configCommand->add_subcommand(
        "models", "List the models a service offers, one id per line, asked at its address with its key");
    models->add_option("provider", config->arguments, "Service name")->required()->expected(1);
    models->callback([config] { config->action = "models"; });
    auto* profiles = configCommand->add_subcommand(
        "profiles", "List the agent profiles, or choose one: `profiles use-a ID`, `profiles use-b ID`");
    // Takes zero to two words, covering the bare command, `list` and a choice with its id; which
    // combinations are valid is decided when the command runs.
    profiles->add_option("action", config->arguments, "list | use-a ID | use-b ID")->expected(0, 2);
    profiles->callback([config] { config->action = "profiles"; });

    configCommand->footer(
        "Service addresses: providerConfigs.NAME.baseUrl (absent: the service's public address; a server's\n"
        "address works with or without its trailing /v1, OpenRouter's /api/v1), ollamaConfig.host and\n"
        "ollamaConfig.port (default localhost and 11434). `config show` lists where each service's requests go.");
    // Parsing only records what to run. `selected` is held by reference and must live until
    // parsing is over, while the stored function owns a share of the request and can be called
    // later.
    configCommand->final_callback([config, &selected] {
        selected = [config] { return runConfigCommand(*config, std::cin, std::cout, std::cerr); };
    });
}

} // namespace korrin::app
