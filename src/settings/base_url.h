#pragma once
// The rules for a service address the user types ("Basis-URL", `korrin config set
// providerConfigs.NAME.baseUrl`): which addresses are kept, and when a key would travel to
// another machine unencrypted. Reading the settings, the settings panel and `korrin config set`
// all ask here, so the rule and its German texts exist once.

#include <optional>
#include <string>
#include <string_view>

namespace korrin::settings {

// Why the address cannot be kept, in German and naming the member (`member` is its path, such as
// "providerConfigs.OpenAI.baseUrl"); none when it can. An empty address means the public one and
// is kept. Refused: white space anywhere, a scheme other than http:// or https://, no host.
std::optional<std::string> baseUrlRefusal(std::string_view member, std::string_view url);

// Why the team store's address cannot be kept, in German and naming the member; none when it can.
// Empty means no team store and is kept. Refused: a password in it (`user:secret@`, a `password=`
// parameter), which belongs in the credential store, and a scheme other than postgresql:// or
// postgres://.
std::optional<std::string> teamStoreUrlRefusal(std::string_view member, std::string_view url);

// The host of an http(s) address, without brackets, port or user ("" when there is none).
std::string hostOfUrl(std::string_view url);

// Whether the host is this machine: localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(std::string_view host);

// The German warning for a key that would be sent to `url` over plain http:// to a host that is
// not this machine; none for https://, loopback, or an address without a key to send.
std::optional<std::string> plainHttpKeyWarning(std::string_view service, std::string_view url, bool hasKey);

} // namespace korrin::settings
