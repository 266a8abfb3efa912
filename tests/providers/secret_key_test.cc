// An API key goes to its service and nowhere else: not into a log line, an error text, a file
// or a request address, on success, on an error status, on a mid-stream error event, on a
// cancellation or on a network failure; and a service that echoes the key back in an error body
// or an error event gets the key's mask shown in its place.
#include "providers/chat_provider.h"

#include "providers/key_mask.h"
#include "providers/provider_requests.h"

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
    QuietStderr quiet;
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
        // Services that quote the key they were given: in a short body, in a long one that goes
        // into the log whole, in an error event, and cut off at the end of what is read of a huge
        // body.
        server.whenUserSays("Echo kurz", FakeReply::error(401, R"({"error":{"message":"Incorrect API key provided: )" + kKey + R"("}})"));
        server.whenUserSays("Echo lang", FakeReply::error(400, "key=" + kKey + "; " + std::string(2000, '.'), "text/plain"));
        FakeReply echoedInStream = FakeReply::streamOf({"vorher"});
        echoedInStream.errorEvent = Json{{"type", "invalid_request_error"}, {"message", "bad key " + kKey}};
        server.whenUserSays("Echo im Strom", echoedInStream);
        server.whenUserSays("Echo abgeschnitten",
                            FakeReply::error(500, std::string(kLoggedBytes - 9, '.') + kKey + std::string(100000, '.'), "text/plain"));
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
        ASSERT_TRUE(midStream.error);
        errorTexts.push_back(midStream.error->message());

        for (const std::string echo : {"Echo kurz", "Echo lang", "Echo im Strom"}) {
            SCOPED_TRACE(echo);
            auto echoed = runChat(config, echo);
            ASSERT_TRUE(echoed.error);
            EXPECT_NE(echoed.error->message().find(maskApiKey(kKey)), std::string::npos) << echoed.error->message();
            errorTexts.push_back(echoed.error->message());
        }
        auto cutBody = runChat(config, "Echo abgeschnitten");
        ASSERT_TRUE(cutBody.error);
        errorTexts.push_back(cutBody.error->message());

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
                std::vector<ChatMessage> messages = {userMessage("Echo kurz")};
                auto provider = createProvider(config, co_await asio::this_coro::executor);
                co_await provider->invoke(std::move(messages), {});
            } catch (const Error& error) {
                co_return error.message();
            }
            co_return "";
        });
        EXPECT_NE(invokeFailure.find(maskApiKey(kKey)), std::string::npos) << invokeFailure;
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

    // The long echo was logged once per service with the mask in the key's place; the body cut
    // inside the key kept none of its letters beyond what the mask shows.
    std::size_t loggedEchoes = 0;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find(kKey.substr(0, 5)), std::string::npos) << line;
        if (line.find("key=" + maskApiKey(kKey) + "; ") != std::string::npos) ++loggedEchoes;
    }
    EXPECT_EQ(loggedEchoes, 4u);
    for (const auto& text : errorTexts) {
        EXPECT_EQ(text.find(kKey), std::string::npos) << text;
        EXPECT_EQ(text.find(kKey.substr(0, 5)), std::string::npos) << text;
    }
    EXPECT_TRUE(std::filesystem::exists(home.path() / "logs" / "korrin.log"));
    EXPECT_EQ(filesContaining(home.path(), kKey), std::vector<std::string>{});
}

} // namespace
} // namespace korrin::providers
