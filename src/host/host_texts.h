#pragma once
// The texts of the host: its identity, its menu, its event and its start-up failures, and the
// refusals and failures of the bridge and its commands as the page and serve mode's terminal read
// them. A refusal starts with the command's name ("profiles.select: …"), which names the command
// and is not translated; member and argument names keep their straight double quotes, values the
// user chose stand in „…“.

#include "core/core_texts.h"
#include "core/version.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace korrin::host {

inline constexpr const char* kProductName = "Korrin";
// The build's one version (project(VERSION) in the top-level CMakeLists.txt).
using korrin::kVersion;
inline constexpr const char* kDescription = "Korrin – KI-native App für macOS";
inline constexpr const char* kWindowLabel = "main";
inline constexpr const char* kWindowTitle = "Korrin";
inline constexpr const char* kPagePath = "index.html";
inline constexpr const char* kEditMenuLabel = "Edit";
inline constexpr const char* kHelpMenuLabel = "Help";
inline constexpr const char* kAboutItemLabel = "About Korrin";
inline constexpr const char* kHelpItemId = "help_open";
inline constexpr const char* kHelpItemLabel = "Korrin Help";
inline constexpr const char* kHelpEvent = "menu:help";
inline constexpr const char* kThreadFailure = "unable to create thread with 8MiB stack";
inline constexpr const char* kStartFailure = "Fehler beim Starten der Korrin App";

// A request the bridge cannot read: "Bridge-Anfrage: {reason}".
std::string bridgeRequestMessage(std::string_view reason);
// "Bridge-Anfrage: tiefer als {depth} Ebenen verschachtelt"
std::string bridgeRequestTooDeepMessage(std::size_t depth);
inline constexpr std::string_view kRequestNotJson = "kein JSON";
inline constexpr std::string_view kRequestNotObject = "muss ein JSON-Objekt sein";
inline constexpr std::string_view kRequestWithoutCommand = "\"command\" fehlt";
inline constexpr std::string_view kRequestCommandNotText = "\"command\" muss ein Text sein";
inline constexpr std::string_view kRequestArgsNotObject = "\"args\" muss ein JSON-Objekt sein";

// "unbekannter Befehl "{name}""
std::string unknownCommandMessage(std::string_view name);
// "{command}: die Argumente müssen ein JSON-Objekt sein"
std::string argumentsNotObjectMessage(std::string_view command);
// "{command}: das Argument "{argument}" fehlt"
std::string missingArgumentMessage(std::string_view command, std::string_view argument);
// "{command}: das Argument "{argument}" muss {kind} sein"; `kind` one of core_texts.h's kinds
std::string argumentKindMessage(std::string_view command, std::string_view argument, std::string_view kind);
// "{command}: "{member}" muss {kind} sein", for a member of an object argument.
std::string memberKindMessage(std::string_view command, std::string_view member, std::string_view kind);
inline constexpr std::string_view kKindAgent = "\"A\" oder \"B\"";
inline constexpr std::string_view kKindLogLevel = "\"log\", \"warning\" oder \"error\"";

// "profiles.select: kein Profil mit der Id „{id}“"
std::string noProfileMessage(std::string_view id);
// "{command}: es gibt keine Session zum Zusammenfassen"
std::string noSessionToSummariseMessage(std::string_view command);
inline constexpr std::string_view kSummaryEmpty = "summary.document: die Zusammenfassung ist leer";
// "settings.testConnection: ein Test mit der Id „{id}“ läuft schon"
std::string testAlreadyRunningMessage(std::string_view id);
// "file.writeTextFile: „{path}“ wurde nicht in einem Speichern-Dialog gewählt"
std::string pathNotChosenMessage(std::string_view path);

// serve mode's failures to start.
inline constexpr std::string_view kServeNoPipe = "serve: die interne Pipe kann nicht angelegt werden";
inline constexpr std::string_view kServeNoFreePort = "serve: kein freier Port auf 127.0.0.1";
// "serve: 127.0.0.1:{port} kann nicht belegt werden (ist der Port schon in Gebrauch?)"
std::string serveCannotListenMessage(int port);

} // namespace korrin::host
