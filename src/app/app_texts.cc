/*
 * Builds the German lines the terminal commands print when part of the text depends on the call.
 * The functions keep no state and print nothing: they put the caller's strings into fixed wording,
 * mostly through fillTemplate's named placeholders, and return a new string. Arguments are not
 * checked, and numbers arrive already formatted, except for one count.
 */
#include "app/app_texts.h"

#include "core/text.h"
#include "settings/services.h"
#include "settings/settings_texts.h"

namespace korrin::app {

// Carries no command name of its own: loadRunChoices throws it as an Error and puts "ask: " in
// front when it catches it.
std::string notAProfileMessage(std::string_view option, std::string_view id) {
    return fillTemplate("{option}: \"{id}\" ist kein Profil; siehe `korrin config profiles`",
                        {{"{option}", option}, {"{id}", id}});
}

// Reached when neither half of the option is filled: a lone ":" splits into an empty service and
// an empty model.
std::string roleModelFormMessage(std::string_view option) {
    return std::string(option) + ": bitte DIENST:MODELL, DIENST oder :MODELL angeben";
}

// The options named as still allowed must stay in step with optionRefusedOnResume, which refuses
// the others by its own table.
std::string optionRefusedOnResumeMessage(std::string_view option) {
    return std::string(option) +
           " passt nicht zu --resume: eine fortgesetzte Session behält die Runden, Zyklen, Schwelle, Profile, das "
           "Journal und den Vergleich, mit denen sie begann (--provider, --model, --model-a, --model-b und --teacher "
           "wählen, womit sie weitergeht)";
}

// Brings its own "ask: ", as writeSummary prints it unchanged; a second prefix there would double
// it.
std::string summaryFailedMessage(std::string_view reason) {
    return "ask: die Zusammenfassung ist fehlgeschlagen: " + std::string(reason);
}

std::string notSetMessage(std::string_view key) {
    return fillTemplate("config get: \"{key}\" ist nicht gesetzt", {{"{key}", key}});
}

std::string keyFromEnvironmentMessage(std::string_view service, std::string_view variable) {
    return fillTemplate("Der Key für {service} kommt aus {variable}.", {{"{service}", service}, {"{variable}", variable}});
}

// The services are listed at the time of the call, so the line follows servicesWithKey without an
// edit here.
std::string notAServiceWithKeyMessage(std::string_view typed) {
    const std::string services = settings::namesOrListed(settings::servicesWithKey());
    return fillTemplate("config set-key: \"{typed}\" ist kein Dienst mit Key ({services})",
                        {{"{typed}", typed}, {"{services}", services}});
}

std::string keyNotKeptMessage(std::string_view variable) {
    return fillTemplate("Der Key kann nicht über diesen Befehl hinaus gehalten werden. Bitte stattdessen die "
                        "Umgebungsvariable {variable} setzen.",
                        {{"{variable}", variable}});
}

std::string passwordNotKeptMessage(std::string_view variable) {
    return fillTemplate("Das Passwort kann nicht über diesen Befehl hinaus gehalten werden. Bitte stattdessen die "
                        "Umgebungsvariable {variable} setzen.",
                        {{"{variable}", variable}});
}

// Only words the warning: it promises that the value is stored regardless, which is left to the
// caller. With value 12, least 1 and most 10 it reads "12 liegt außerhalb von 1–10".
std::string outsidePanelRangeMessage(std::string_view setting, std::string_view value, std::string_view least,
                                     std::string_view most) {
    return fillTemplate("Warnung: {setting} {value} liegt außerhalb von {least}–{most}, dem Bereich des "
                        "Einstellungsfensters; der Wert wird so gespeichert",
                        {{"{setting}", setting}, {"{value}", value}, {"{least}", least}, {"{most}", most}});
}

// Ends in a colon, so the matching sessions are expected below it; the plural wording suits a
// count of two or more.
std::string ambiguousKnowledgeIdMessage(std::string_view id, std::size_t count) {
    return fillTemplate("kb show: \"{id}\" ist der Anfang der Ids von {count} Sessions; bitte mehr davon angeben:",
                        {{"{id}", id}, {"{count}", std::to_string(count)}});
}

std::string noClaimReachesMessage(std::string_view similarity) {
    return fillTemplate("Kein gespeicherter Claim erreicht eine Ähnlichkeit von {similarity}.",
                        {{"{similarity}", similarity}});
}

// The service also stands inside the command to be typed, so it has to be a name that `set-key`
// accepts.
std::string testWithoutKeyMessage(std::string_view service, std::string_view variable) {
    return fillTemplate("test-connection: kein API-Key für {service}; bitte mit `korrin config set-key {service}` "
                        "speichern oder {variable} setzen",
                        {{"{service}", service}, {"{variable}", variable}});
}

std::string noDisplayMessage(std::string_view reason) {
    return fillTemplate("korrin: kein Bildschirm für das Fenster ({reason}); die Seite wird stattdessen für einen "
                        "Browser bereitgestellt.",
                        {{"{reason}", reason}});
}

} // namespace korrin::app
