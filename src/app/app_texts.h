#pragma once
// The terminal commands' own refusals and failures (`korrin ask`, `config`, `history`, `kb`,
// `test-connection`, the start without a display). Each line starts with the command that
// refuses ("config set: …"), which names it and is not translated; the options, settings and
// commands a line names stay as they are typed. A setting's or a service's refusal is the
// settings' own text (settings_texts.h), so the terminal and the settings panel say the same.

#include <cstddef>
#include <string>
#include <string_view>

namespace korrin::app {

// korrin ask
// "{option}: \"{id}\" ist kein Profil; siehe `korrin config profiles`"
std::string notAProfileMessage(std::string_view option, std::string_view id);
// "{option}: bitte DIENST:MODELL, DIENST oder :MODELL angeben"
std::string roleModelFormMessage(std::string_view option);
// "{option} passt nicht zu --resume: …"
std::string optionRefusedOnResumeMessage(std::string_view option);
inline constexpr std::string_view kProblemEmpty = "ask: das Problem ist leer";
inline constexpr std::string_view kAborting = "ask: die Session wird abgebrochen (Strg+C noch einmal beendet sofort)";
inline constexpr std::string_view kNoTerminalForExtension =
    "ask: kein Terminal für die Frage nach weiteren Runden; die innere Schleife endet und der Lehrer bewertet "
    "(--extend N gibt N Runden dazu)";
inline constexpr std::string_view kNoSummaryWritten = "ask: das Modell hat keine Zusammenfassung geschrieben; nichts gespeichert";
// "ask: die Zusammenfassung ist fehlgeschlagen: {reason}"
std::string summaryFailedMessage(std::string_view reason);

// korrin config
inline constexpr std::string_view kKeyNotFromArguments =
    "config set: API-Keys werden nicht als Argument angenommen (sie landeten in der Shell-History); bitte "
    "`korrin config set-key DIENST` nehmen";
inline constexpr std::string_view kPasswordNotFromArguments =
    "config set: das Passwort des Team-Speichers wird nicht als Argument angenommen (es landete in der "
    "Shell-History); bitte `korrin config set-key team` nehmen";
// What `config set-key team` asks, says and refuses.
inline constexpr std::string_view kTeamPasswordPrompt = "Passwort für den Team-Speicher: ";
inline constexpr std::string_view kNoPasswordTyped = "config set-key: kein Passwort eingegeben; nichts geändert";
inline constexpr std::string_view kTeamPasswordStored = "Passwort für den Team-Speicher gespeichert.";
// "Das Passwort kann nicht über diesen Befehl hinaus gehalten werden. Bitte stattdessen die
// Umgebungsvariable {variable} setzen."
std::string passwordNotKeptMessage(std::string_view variable);
inline constexpr std::string_view kNothingStored =
    "config set: nichts gespeichert, da der Speicher nicht geöffnet werden kann (siehe die Warnung oben)";
// "config get: \"{key}\" ist nicht gesetzt"
std::string notSetMessage(std::string_view key);
// "Der Key für {service} kommt aus {variable}."
std::string keyFromEnvironmentMessage(std::string_view service, std::string_view variable);
// "config set-key: \"{typed}\" ist kein Dienst mit Key (Claude, OpenAI, Gemini oder OpenRouter)",
// the services that take a key
std::string notAServiceWithKeyMessage(std::string_view typed);
// "Der Key kann nicht über diesen Befehl hinaus gehalten werden. Bitte stattdessen die
// Umgebungsvariable {variable} setzen."
std::string keyNotKeptMessage(std::string_view variable);
// "Warnung: {setting} {value} liegt außerhalb von {least}–{most}, …"
std::string outsidePanelRangeMessage(std::string_view setting, std::string_view value, std::string_view least,
                                     std::string_view most);
inline constexpr std::string_view kChoiceNotStored =
    "config profiles: die Wahl wurde nicht gespeichert (siehe die Warnung oben)";
inline constexpr std::string_view kProfilesUsage = "config profiles: erwartet wird `list`, `use-a ID` oder `use-b ID`";
inline constexpr std::string_view kConfigUsage =
    "config: unbekannter oder unvollständiger Befehl; siehe `korrin config --help`";

// korrin kb
// "kb show: \"{id}\" ist der Anfang der Ids von {count} Sessions; bitte mehr davon angeben:"
std::string ambiguousKnowledgeIdMessage(std::string_view id, std::size_t count);
// "Kein gespeicherter Claim erreicht eine Ähnlichkeit von {similarity}."
std::string noClaimReachesMessage(std::string_view similarity);
inline constexpr std::string_view kKbUsage = "kb: unbekannter Befehl; siehe `korrin kb --help`";

// korrin test-connection
// "test-connection: kein API-Key für {service}; bitte mit `korrin config set-key {service}`
// speichern oder {variable} setzen"
std::string testWithoutKeyMessage(std::string_view service, std::string_view variable);

// korrin without a display
// "korrin: kein Bildschirm für das Fenster ({reason}); die Seite wird stattdessen für einen Browser
// bereitgestellt."
std::string noDisplayMessage(std::string_view reason);

} // namespace korrin::app
