/*
 * Builds the German sentences that refuse a setting or a change to one. Each function takes a
 * path, name or index and returns a finished string; raising it is left to the caller. Sentences
 * about settings and services are filled in from templates, while those about one entry of a
 * change list join a shared beginning from item with their own ending. No state is kept between
 * calls.
 */
#include "settings/settings_texts.h"

#include "core/text.h"
#include "settings/services.h"

namespace korrin::settings {

std::string mustBeMessage(std::string_view path, std::string_view kind) {
    return fillTemplate("\"{path}\" muss {kind} sein", {{"{path}", path}, {"{kind}", kind}});
}

std::string notASettingMessage(std::string_view path) {
    return fillTemplate("\"{path}\" ist keine Einstellung", {{"{path}", path}});
}

std::string namesOrListed(std::span<const std::string_view> names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator goes in front of each name but the first, and i + 1 == size marks the last
        // gap: A, B, C gives "A, B oder C". A single name stands alone, and an empty list gives an
        // empty string.
        if (i > 0) text += i + 1 == names.size() ? " oder " : ", ";
        text += names[i];
    }
    return text;
}

std::string notAProviderMessage(std::string_view name) {
    const std::string services = namesOrListed(kProviderNames);
    return fillTemplate("\"{name}\" ist kein Dienst ({services})", {{"{name}", name}, {"{services}", services}});
}

std::string noProviderEntryMessage(std::string_view name) {
    return fillTemplate("\"providerConfigs\" hat keinen Eintrag für {name}; ohne ihn kann der Dienst nicht angesprochen "
                        "werden",
                        {{"{name}", name}});
}

std::string notAPostgresAddressMessage(std::string_view path, std::string_view url) {
    return fillTemplate("\"{path}\": „{url}“ ist keine PostgreSQL-Adresse – sie muss mit postgresql:// oder postgres:// "
                        "beginnen.",
                        {{"{path}", path}, {"{url}", url}});
}

std::string passwordInAddressMessage(std::string_view path) {
    return fillTemplate("\"{path}\" darf kein Passwort enthalten; das Passwort gehört in den Schlüsselbund (korrin config "
                        "set-key team) oder in KORRIN_TEAM_PASSWORD.",
                        {{"{path}", path}});
}

namespace {
// Leaves the opening quote unclosed, so the caller must close it after the member it adds: index 2
// gives "changes[2] and changePathMessage goes on with .path".
std::string item(std::size_t index) { return "\"changes[" + std::to_string(index) + "]"; }
} // namespace

std::string changeNotObjectMessage(std::size_t index) {
    return item(index) + "\" muss ein Objekt mit \"path\" und \"value\" sein";
}

std::string notPartOfChangeMessage(std::size_t index, std::string_view member) {
    return item(index) + "." + std::string(member) + "\" gehört nicht zu einer Änderung";
}

std::string changePathMessage(std::size_t index) {
    return item(index) + ".path\" muss eine nicht leere Liste von Feldnamen sein";
}

std::string changeValueMissingMessage(std::size_t index) {
    return item(index) + ".value\" fehlt (null entfernt das Feld)";
}

} // namespace korrin::settings
