#pragma once
// What models a service says it has: Ollama's "/api/tags", the OpenAI-compatible and OpenRouter
// "…/models", Gemini's models.list and Claude's "/v1/models", asked at the address and with the
// key of a settings record. The settings panel's "Modelle laden" and `korrin config models` show
// this one list.

#include "core/cancel.h"

#include <asio/awaitable.hpp>

#include <string>
#include <vector>

namespace korrin::settings {
struct AppSettings;
}

namespace korrin::providers {

// The model ids `service` lists (one of the five names), sorted and without repeats, read with
// the key and address that `config` holds for it (Ollama: ollamaConfig's host and port). Pages of
// Gemini's and Claude's lists are followed, up to a bound. Every failure throws Error with a German
// text that says why: a refused key, an answer that is no model list (an HTML page at a wrong
// address), no connection, an empty list; AbortError once the signal is set.
asio::awaitable<std::vector<std::string>> listModels(settings::AppSettings config, std::string service,
                                                     CancelSignal signal = {});

} // namespace korrin::providers
