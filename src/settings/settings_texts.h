#pragma once
// The refusals of the settings as a user reads them (the settings panel, `korrin config set`,
// the bridge's settings.* commands): a member named by its path in straight double quotes, so
// that it can be searched, and what it must be. The command that refuses puts its own name in
// front ("settings.update: …").

#include <span>
#include <string>
#include <string_view>

namespace korrin::settings {

// "\"{path}\" muss {kind} sein"; `kind` one of core_texts.h's kinds.
std::string mustBeMessage(std::string_view path, std::string_view kind);
// "\"{path}\" ist keine Einstellung"
std::string notASettingMessage(std::string_view path);
// Names as a German list: "Claude, OpenAI, Gemini, OpenRouter oder Ollama".
std::string namesOrListed(std::span<const std::string_view> names);
// "\"{name}\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)", the table of
// services' names: a member of providerConfigs, or a service a command line names.
std::string notAProviderMessage(std::string_view name);
// "\"providerConfigs\" hat keinen Eintrag für {name}; ohne ihn kann der Dienst nicht angesprochen werden"
std::string noProviderEntryMessage(std::string_view name);
// The team store's address: "\"{path}\": „{url}“ ist keine PostgreSQL-Adresse – sie muss mit
// postgresql:// oder postgres:// beginnen."
std::string notAPostgresAddressMessage(std::string_view path, std::string_view url);
// "\"{path}\" darf kein Passwort enthalten; das Passwort gehört in den Schlüsselbund (korrin config
// set-key team) oder in KORRIN_TEAM_PASSWORD." The address is not repeated: it holds the password.
std::string passwordInAddressMessage(std::string_view path);
// The whole record given as something other than an object.
inline constexpr std::string_view kSettingsNotObject = "Die Einstellungen müssen ein JSON-Objekt sein";

// The list of changes of settings.patch.
// "\"changes[{index}]\" muss ein Objekt mit \"path\" und \"value\" sein"
std::string changeNotObjectMessage(std::size_t index);
// "\"changes[{index}].{member}\" gehört nicht zu einer Änderung"
std::string notPartOfChangeMessage(std::size_t index, std::string_view member);
// "\"changes[{index}].path\" muss eine nicht leere Liste von Feldnamen sein"
std::string changePathMessage(std::size_t index);
// "\"changes[{index}].value\" fehlt (null entfernt das Feld)"
std::string changeValueMissingMessage(std::size_t index);
inline constexpr std::string_view kChangeWithoutPath = "Eine Änderung muss eine Einstellung nennen";

} // namespace korrin::settings
