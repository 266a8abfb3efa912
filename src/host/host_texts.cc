/*
 * Builds the host's German messages that carry a value, either by joining strings or by filling a
 * template's placeholders. The functions keep no state and only return the text; throwing or
 * showing it is left to the caller.
 */
#include "host/host_texts.h"

#include "core/text.h"

namespace korrin::host {

std::string bridgeRequestMessage(std::string_view reason) { return "Bridge-Anfrage: " + std::string(reason); }

std::string bridgeRequestTooDeepMessage(std::size_t depth) {
    // Goes through bridgeRequestMessage() so the prefix is written in one place: a depth of 64
    // gives "Bridge-Anfrage: tiefer als 64 Ebenen verschachtelt".
    return bridgeRequestMessage("tiefer als " + std::to_string(depth) + " Ebenen verschachtelt");
}

std::string unknownCommandMessage(std::string_view name) { return "unbekannter Befehl \"" + std::string(name) + "\""; }

std::string argumentsNotObjectMessage(std::string_view command) {
    return std::string(command) + ": die Argumente müssen ein JSON-Objekt sein";
}

std::string missingArgumentMessage(std::string_view command, std::string_view argument) {
    // The keys of the table include the braces, exactly as they stand in the template.
    return fillTemplate("{command}: das Argument \"{argument}\" fehlt", {{"{command}", command}, {"{argument}", argument}});
}

std::string argumentKindMessage(std::string_view command, std::string_view argument, std::string_view kind) {
    // `kind` goes in without added quotes, so it must bring its own: with kKindAgent,
    // profiles.select and agent the text reads: profiles.select: das Argument "agent" muss "A"
    // oder "B" sein.
    return fillTemplate("{command}: das Argument \"{argument}\" muss {kind} sein",
                        {{"{command}", command}, {"{argument}", argument}, {"{kind}", kind}});
}

std::string memberKindMessage(std::string_view command, std::string_view member, std::string_view kind) {
    return fillTemplate("{command}: \"{member}\" muss {kind} sein",
                        {{"{command}", command}, {"{member}", member}, {"{kind}", kind}});
}

std::string noProfileMessage(std::string_view id) {
    // The command's name is fixed in the text, so another command needs a message of its own.
    return fillTemplate("profiles.select: kein Profil mit der Id „{id}“", {{"{id}", id}});
}

std::string noSessionToSummariseMessage(std::string_view command) {
    return std::string(command) + ": es gibt keine Session zum Zusammenfassen";
}

std::string testAlreadyRunningMessage(std::string_view id) {
    return fillTemplate("settings.testConnection: ein Test mit der Id „{id}“ läuft schon", {{"{id}", id}});
}

std::string pathNotChosenMessage(std::string_view path) {
    return fillTemplate("file.writeTextFile: „{path}“ wurde nicht in einem Speichern-Dialog gewählt", {{"{path}", path}});
}

std::string serveCannotListenMessage(int port) {
    return "serve: 127.0.0.1:" + std::to_string(port) + " kann nicht belegt werden (ist der Port schon in Gebrauch?)";
}

} // namespace korrin::host
