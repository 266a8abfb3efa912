#pragma once
// API keys in texts that leave a request: a service that echoes the key in an error body or an
// error event must not put it on the terminal, into a session's error view or into the log.

#include "providers/http_client.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::providers {

// "sk-a…••••" style masking: a key is never shown in full outside the key field. The form
// `korrin config show` prints.
std::string maskApiKey(std::string_view key);

// The key values of one request: the configured key as stored and as sent (the client trims
// header values), and every value of the key headers ("x-api-key", "x-goog-api-key", the token
// of "Authorization: Bearer …").
class KeyMask {
public:
    KeyMask(const HttpRequest& request, std::string_view configuredKey);

    // The text with every key value replaced by its mask.
    std::string apply(std::string text) const;
    // The text without a piece at its end that begins a key value: what is left when a text that
    // went on was cut must not keep a key's first characters, which no mask would catch.
    std::string_view withoutKeyStartAtEnd(std::string_view text) const;

private:
    void add(std::string_view key);
    std::vector<std::pair<std::string, std::string>> m_keys; // value and its mask, longest first
};

} // namespace korrin::providers
