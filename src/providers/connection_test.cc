#include "providers/connection_test.h"

#include "core/error.h"
#include "core/text.h"
#include "providers/chat_provider.h"
#include "providers/key_mask.h"
#include "settings/app_settings.h"

#include <asio/this_coro.hpp>

namespace korrin::providers {
namespace {

using settings::AppSettings;

constexpr const char* kPrompt = "Reply with exactly: OK";
constexpr const char* kSystem = "You are a test assistant.";
constexpr const char* kSuccess = "Verbindung OK · Antwort: ";
constexpr const char* kUnknownError = "Unbekannter Fehler";
// The test stops reading once the reply is longer than this; enough to show that the service answers.
constexpr std::size_t kEnoughCharacters = 50;
constexpr std::size_t kShownReply = 60;
constexpr std::size_t kShownError = 120;

std::string activeKey(const AppSettings& config) {
    const auto* entry = config.activeProviderConfig();
    return entry && entry->apiKey ? *entry->apiKey : std::string();
}

// The reply as the user sees it. A service (or a proxy) that echoes the key must not put it on
// the screen: the key is masked, and a reply cut off early loses a trailing piece that begins it.
std::string shownReply(std::string collected, bool cutOff, const std::string& key) {
    const KeyMask mask(HttpRequest{}, key);
    std::string text = mask.apply(std::move(collected));
    if (cutOff) text = std::string(mask.withoutKeyStartAtEnd(text));
    return std::string(kSuccess) + '"' + utf16Prefix(trim(text), kShownReply) + '"';
}

} // namespace

asio::awaitable<std::string> testConnection(AppSettings config, CancelSignal signal) {
    ChatOptions options;
    const auto* entry = config.activeProviderConfig();
    options.model = entry ? entry->model : std::nullopt;
    options.maxTokens = 20;
    options.temperature = 0.0;
    options.system = kSystem;
    options.signal = signal;

    std::string failure;
    try {
        auto provider = createProvider(config, co_await asio::this_coro::executor);
        std::vector<ChatMessage> messages = {userMessage(kPrompt)};
        auto stream = provider->chat(std::move(messages), options);
        std::string collected;
        bool cutOff = false;
        while (auto chunk = co_await stream.next()) {
            collected += *chunk;
            if (utf16Length(collected) > kEnoughCharacters) {
                stream.stop();
                cutOff = true;
                break;
            }
        }
        // A body being read ends quietly when the signal is set; a cancelled test shows nothing.
        signal.throwIfAborted();
        co_return shownReply(std::move(collected), cutOff, activeKey(config));
    } catch (const Error& e) {
        if (e.isAbort()) throw;
        failure = e.message();
    } catch (const std::exception&) {
        failure = errorMessage(std::current_exception());
    }
    signal.throwIfAborted();
    throw Error(failure.empty() ? std::string(kUnknownError) : utf16Prefix(failure, kShownError));
}

} // namespace korrin::providers
