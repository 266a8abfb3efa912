#pragma once
// The connection test of the settings panel and of `korrin test-connection`: one short request to
// the active service of a settings record, and the line that tells the user how it went. Both
// front ends run this one implementation, so they send the same request and show the same texts.

#include "core/cancel.h"

#include <asio/awaitable.hpp>

#include <string>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::providers {

// Sends "Reply with exactly: OK" to the active service of `config` (the model of its
// configuration, 20 tokens, temperature 0) and reads the reply until it ends or holds more than 50
// characters. Any reply counts: gives "Verbindung OK · Antwort: "{reply}"", the reply trimmed and
// cut to 60 characters, with the key masked should the service echo it. A failure throws Error
// whose message is the line to show (the failure's text cut to 120 characters, or "Unbekannter
// Fehler"); once the signal is set it throws the AbortError, whatever the request had reached.
asio::awaitable<std::string> testConnection(settings::AppSettings config, CancelSignal signal = {});

} // namespace korrin::providers
