// An API key goes to its service and nowhere else: not into a log line, an error text, a file
// or a request address, on success, on an error status, on a mid-stream error event, on a
// cancellation or on a network failure.
#include "providers/chat_provider.h"

#include "provider_test_support.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace korrin::providers {
namespace {

using namespace test;
using namespace std::chrono_literals;

const std::string kKey = "sk-korrin-GEHEIM-4711-schluessel";

std::vector<std::string> filesContaining(const std::filesystem::path& root, const std::string& text) {
    std::vector<std::string> hits;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && korrin::test::readFile(entry.path()).find(text) != std::string::npos)
            hits.push_back(entry.path().string());
    return hits;
}

TEST(SecretKey, NeverInALogLineAnErrorTextAFileOrAnAddress) {
    korrin::test::TempHome home;
    log::setLogFile(home.path() / "logs" / "korrin.log");
    korrin::test::LogCapture capture;
    std::vector<std::string> errorTexts;

    for (const std::string provider : {"Claude", "OpenAI", "Gemini", "OpenRouter"}) {
        SCOPED_TRACE(provider);
        FakeModelServer server;
        server.whenUserSays("Erfolg", FakeReply::streamOf({"Antwort"}));
        server.whenUserSays("Fehler", FakeReply::error(401, R"({"error":{"type":"authentication_error","message":"invalid key"}})"));
        FakeReply cut = FakeReply::streamOf({"halb"});
        cut.errorEvent = Json{{"type", "overloaded_error"}, {"message", "Overloaded"}};
        server.whenUserSays("Abbruch im Strom", cut);
        FakeReply silent;
        silent.fault = FakeReply::Fault::NoHeaders;
        server.whenUserSays("Warten", silent);
        const auto config = settingsFor(provider, server, kKey);

        auto success = runChat(config, "Erfolg");
        EXPECT_EQ(success.text(), "Antwort");
        auto failure = runChat(config, "Fehler");
        ASSERT_TRUE(failure.error);
        errorTexts.push_back(failure.error->message());
        auto midStream = runChat(config, "Abbruch im Strom");
        EXPECT_EQ(midStream.text(), "halb");

        CancelSource source;
        ChatOptions options;
        options.signal = source.signal();
        auto aborted = runSync<std::optional<Error>>([&]() -> asio::awaitable<std::optional<Error>> {
            auto executor = co_await asio::this_coro::executor;
            std::vector<ChatMessage> messages = {userMessage("Warten")};
            auto stream = createProvider(config, executor)->chat(std::move(messages), options);
            asio::steady_timer later(executor, 100ms);
            later.async_wait([&](asio::error_code) { source.abort(); });
            try {
                co_await stream.next();
            } catch (const Error& error) {
                co_return error;
            }
            co_return std::nullopt;
        });
        ASSERT_TRUE(aborted);
        EXPECT_EQ(aborted->name(), "AbortError");
        errorTexts.push_back(aborted->message());

        auto offline = config;
        offline.providerConfigs->find(provider)->baseUrl = "http://127.0.0.1:1";
        auto network = runChat(offline, "Erfolg");
        ASSERT_TRUE(network.error);
        errorTexts.push_back(network.error->message());

        auto invokeFailure = runSync<std::string>([&]() -> asio::awaitable<std::string> {
            try {
                std::vector<ChatMessage> messages = {userMessage("Fehler")};
                auto provider = createProvider(config, co_await asio::this_coro::executor);
                co_await provider->invoke(std::move(messages), {});
            } catch (const Error& error) {
                co_return error.message();
            }
            co_return "";
        });
        errorTexts.push_back(invokeFailure);

        for (const auto& request : server.requests()) EXPECT_EQ(request.target.find(kKey), std::string::npos) << request.target;
        // The key did reach the service, in its header.
        EXPECT_NE(toJsonLine(Json(server.lastRequest().header(provider == "Claude"   ? "x-api-key"
                                                              : provider == "Gemini" ? "x-goog-api-key"
                                                                                     : "authorization")
                                      .value_or(""))).find(kKey),
                  std::string::npos);
    }
    log::closeLogFile();

    EXPECT_TRUE(capture.contains("stream carried an error event")) << "the warnings were not logged";
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
    for (const auto& text : errorTexts) EXPECT_EQ(text.find(kKey), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::exists(home.path() / "logs" / "korrin.log"));
    EXPECT_EQ(filesContaining(home.path(), kKey), std::vector<std::string>{});
}

} // namespace
} // namespace korrin::providers
