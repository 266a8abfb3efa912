// The fake model server itself: its JSON script, the choice of replies, what it records, its
// control requests, and the standalone program. Later tests lean on all of it.
#include "support/fake_model_server/fake_model_server.h"

#include "core/engine_loop.h"
#include "providers/http_client.h"
#include "support/test_support.h"

#include <asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace korrin::test {
namespace {

using providers::HttpRequest;
using providers::httpFetch;

struct Reply {
    int status = 0;
    std::string body;
};

// Blocks until the whole reply has been read, which is why the lambda may capture the arguments by
// reference. The content-type header goes out with GET and DELETE as well.
Reply send(const std::string& method, const std::string& url, const std::string& body = "") {
    return runSync<Reply>([&]() -> asio::awaitable<Reply> {
        HttpRequest request;
        request.method = method;
        request.url = url;
        request.body = body;
        request.headers = {{"content-type", "application/json"}};
        auto response = co_await httpFetch(co_await asio::this_coro::executor, request);
        // The text is awaited on its own line: g++ 12 destroys an aggregate twice when a
        // co_await stands inside its braces.
        std::string text = co_await response.text();
        co_return Reply{response.status(), std::move(text)};
    });
}

// An Anthropic request without streaming. The system member is left out when the text is empty.
std::string claudeRequest(const std::string& user, const std::string& system = "") {
    Json body = {{"model", "m"}, {"stream", false}, {"messages", Json::array({Json{{"role", "user"}, {"content", user}}})}};
    if (!system.empty()) body["system"] = system;
    return toJsonLine(body);
}

// Reads the first content block only, which is enough because the fake server joins the texts of a
// reply that is not streamed: "Nur" and " einmal" arrive as "Nur einmal".
std::string textOf(const Reply& reply) { return parseJson(reply.body)["content"][0]["text"].get<std::string>(); }

TEST(FakeModelServer, AScriptChoosesRepliesInOrderWithLimits) {
    FakeModelServer server(parseJson(R"({
        "default": {"texts": ["Standard"]},
        "replies": [
            {"match": {"user": "einmal", "times": 1}, "reply": {"texts": ["Nur", " einmal"]}},
            {"match": {"system": "Lehrer", "format": "anthropic"}, "reply": {"texts": ["Note"]}},
            {"match": {"system": "Lehrer", "format": "openai"}, "reply": {"status": 500, "body": "nein"}},
            {"match": {"path": "/v1/messages"}, "reply": {"texts": ["Pfad"]}}
        ]})"));
    // Rules are tried in list order, and "user" and "system" match part of the text. "bitte
    // einmal" contains "einmal" and takes the first rule; that rule is limited to one use, so the
    // same request then falls through to the path rule. "Du bist Lehrer." has that path too but
    // meets the second rule earlier.
    const auto messages = server.url() + "/v1/messages";
    EXPECT_EQ(textOf(send("POST", messages, claudeRequest("bitte einmal"))), "Nur einmal");
    EXPECT_EQ(textOf(send("POST", messages, claudeRequest("bitte einmal"))), "Pfad");
    EXPECT_EQ(textOf(send("POST", messages, claudeRequest("x", "Du bist Lehrer."))), "Note");
    // The same word in the system prompt, now in an OpenAI request, skips the second rule because
    // of its format and takes the third, which sets a status and a literal body.
    auto openai = send("POST", server.url() + "/v1/chat/completions",
                       R"({"messages":[{"role":"system","content":"Lehrer"},{"role":"user","content":"x"}]})");
    EXPECT_EQ(openai.status, 500);
    EXPECT_EQ(openai.body, "nein");
    // No rule fits this Ollama request, so the default answers, in Ollama's own reply shape.
    auto other = send("POST", server.url() + "/api/chat", R"({"model":"m","stream":false,"messages":[]})");
    EXPECT_EQ(parseJson(other.body)["message"]["content"], "Standard");
    // The default does not cover a path that belongs to no service: that gets 404.
    auto unknown = send("POST", server.url() + "/nirgends");
    EXPECT_EQ(unknown.status, 404);
}

TEST(FakeModelServer, ScriptMistakesAreNamed) {
    FakeModelServer server;
    // Each script holds one mistake, and the start of the message tells the level: "fake server
    // script" for the outer object, "reply match" for the conditions, "fake reply" for the reply.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"replies":[{"reply":{"txts":["a"]}}]})", "fake reply: unknown member \"txts\""},
        {R"({"default":{"split":"halb"}})",
         "fake reply: \"split\" must be \"events\", \"whole\", {\"every\": N} or {\"at\": [offsets]}"},
        {R"({"default":{"fault":"explode"}})", "fake reply: \"fault\" must name \"reset\", \"close\", \"stall\" or \"noHeaders\""},
        {R"({"replies":[{"match":{"format":"mistral"}}]})", "reply match: \"format\" must be anthropic, openai, gemini or ollama"},
        {R"({"default":{"status":"200"}})", "fake reply: \"status\" must be a whole number of at least 0"},
        {R"({"replys":[]})", "fake server script: unknown member \"replys\""},
        {R"({"default":{"usage":{"input_tokens":1}}})", "fake reply: \"usage\" must be a list of usage reports"},
    };
    for (const auto& [script, message] : cases) EXPECT_KORRIN_ERROR(server.loadScript(parseJson(script)), message);
}

// The JSON payloads of a rendered body: server-sent "data:" lines, or Ollama's lines.
std::vector<Json> payloadsOf(const std::string& body, WireFormat format) {
    std::vector<Json> payloads;
    std::size_t start = 0;
    // Takes complete lines only. Text after the last newline would be dropped, so the rendered
    // bodies have to end with one.
    for (std::size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = body.substr(start, end - start);
        if (line.ends_with('\r')) line.pop_back();
        if (format != WireFormat::Ollama) {
            // Skips event names, the blank lines between events, and OpenAI's closing "[DONE]",
            // which is not JSON. The 6 cut off below is the length of "data: ".
            if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
            line = line.substr(6);
        }
        if (!line.empty()) payloads.push_back(parseJson(line));
    }
    return payloads;
}

TEST(FakeModelServer, UsageReportsGoWhereEachWireFormatCarriesThem) {
    FakeReply reply = FakeReply::streamOf({"x"});
    reply.usage = std::vector<Json>{Json{{"n", 1}}, Json{{"n", 2}}};
    const Json first = reply.usage->at(0);
    const Json last = reply.usage->at(1);

    auto claude = payloadsOf(renderReply(reply, WireFormat::Anthropic, true, "m").bytes, WireFormat::Anthropic);
    EXPECT_EQ(claude.front()["message"]["usage"], first);
    // The final delta is second from the end because one closing event follows it.
    EXPECT_EQ(claude.at(claude.size() - 2)["type"], "message_delta");
    EXPECT_EQ(claude.at(claude.size() - 2)["usage"], last);

    std::vector<Json> openAIReports;
    for (const auto& chunk : payloadsOf(renderReply(reply, WireFormat::OpenAI, true, "m").bytes, WireFormat::OpenAI))
        if (chunk.contains("usage")) {
            // Each report travels in a chunk of its own with an empty choices list, so a reader
            // may not expect a first choice in every chunk.
            EXPECT_EQ(chunk["choices"], Json::array());
            openAIReports.push_back(chunk["usage"]);
        }
    EXPECT_EQ(openAIReports, (std::vector<Json>{first, last}));

    auto gemini = payloadsOf(renderReply(reply, WireFormat::Gemini, true, "m").bytes, WireFormat::Gemini);
    ASSERT_EQ(gemini.size(), 2u);
    EXPECT_EQ(gemini[0]["usageMetadata"], first);
    EXPECT_EQ(gemini[1]["usageMetadata"], last);

    auto ollama = payloadsOf(renderReply(reply, WireFormat::Ollama, true, "m").bytes, WireFormat::Ollama);
    ASSERT_EQ(ollama.size(), 2u);
    // Ollama has no usage member: the members of a report stand directly in the line.
    EXPECT_EQ(ollama[0]["n"], 1);
    EXPECT_EQ(ollama[1]["done"], true);
    EXPECT_EQ(ollama[1]["n"], 2);

    // A reply that is not streamed carries the last report; an empty list sends none.
    EXPECT_EQ(parseJson(renderReply(reply, WireFormat::Anthropic, false, "m").bytes)["usage"], last);
    EXPECT_EQ(parseJson(renderReply(reply, WireFormat::OpenAI, false, "m").bytes)["usage"], last);
    EXPECT_EQ(parseJson(renderReply(reply, WireFormat::Gemini, false, "m").bytes)["usageMetadata"], last);
    EXPECT_EQ(parseJson(renderReply(reply, WireFormat::Ollama, false, "m").bytes)["n"], 2);
    // An empty list is not the same as no list. Unset, the server falls back on its built-in
    // reply, which for Claude does report counts; invoke_test.cc expects 10 and 1 there.
    reply.usage = std::vector<Json>{};
    for (auto format : {WireFormat::Anthropic, WireFormat::OpenAI, WireFormat::Gemini})
        for (bool streaming : {true, false}) {
            // The search also finds "usageMetadata", so one check serves all three formats. Ollama
            // is absent from the loop because its counts have no such member to look for.
            const auto body = renderReply(reply, format, streaming, "m").bytes;
            EXPECT_EQ(body.find("usage"), std::string::npos) << body;
        }

    // The script names them the same way.
    FakeModelServer server(parseJson(R"({"default":{"texts":["a"],"usage":[{"input_tokens":3,"output_tokens":4}]}})"));
    auto sent = send("POST", server.url() + "/v1/messages", claudeRequest("x"));
    EXPECT_EQ(parseJson(sent.body)["usage"], parseJson(R"({"input_tokens":3,"output_tokens":4})"));
}

TEST(FakeModelServer, RecordsRequestsAndReadsEachWireFormat) {
    FakeModelServer server;
    send("POST", server.url() + "/v1/messages?beta=true", claudeRequest("Frage A", "System A"));
    // userText gives the last user message, not "alt", and joins its text parts: "Frage " and "B"
    // become "Frage B".
    send("POST", server.url() + "/v1/chat/completions",
         R"({"stream":true,"messages":[{"role":"system","content":"System B"},{"role":"user","content":"alt"},{"role":"assistant","content":"x"},{"role":"user","content":[{"type":"text","text":"Frage "},{"type":"text","text":"B"}]}]})");
    // This body has no stream member, so the address has to tell that the request streams.
    send("POST", server.url() + "/v1beta/models/g:streamGenerateContent?alt=sse",
         R"({"contents":[{"role":"user","parts":[{"text":"Frage C"}]}],"systemInstruction":{"parts":[{"text":"System C"}]}})");
    // Without a stream member an Ollama request counts as streaming, hence the true in the last
    // row below.
    send("POST", server.url() + "/api/chat", R"({"model":"m","messages":[{"role":"user","content":"Frage D"}]})");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::vector<std::tuple<WireFormat, std::string, std::string, bool>> expected = {
        {WireFormat::Anthropic, "Frage A", "System A", false},
        {WireFormat::OpenAI, "Frage B", "System B", true},
        {WireFormat::Gemini, "Frage C", "System C", true},
        {WireFormat::Ollama, "Frage D", "", true},
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto& [format, user, system, streaming] = expected[i];
        EXPECT_EQ(requests[i].format, format);
        EXPECT_EQ(requests[i].userText(), user);
        EXPECT_EQ(requests[i].systemPrompt(), system);
        EXPECT_EQ(requests[i].streaming(), streaming);
    }
    EXPECT_EQ(requests[0].target, "/v1/messages?beta=true");
    EXPECT_EQ(requests[0].path, "/v1/messages");
    // Sent as "content-type": the lookup ignores case.
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    server.clearRequests();
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST(FakeModelServer, ControlRequestsReplaceTheScriptAndListTheRequests) {
    FakeModelServer server;
    auto loaded = send("POST", server.url() + "/_fake/script", R"({"default":{"texts":["Neu"]}})");
    EXPECT_EQ(loaded.status, 200);
    EXPECT_EQ(textOf(send("POST", server.url() + "/v1/messages", claudeRequest("x"))), "Neu");
    auto bad = send("POST", server.url() + "/_fake/script", R"({"default":{"x":1}})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, R"({"error":"fake reply: unknown member \"x\""})");

    // Three POST requests have gone out, yet one is listed: the control requests under /_fake are
    // not recorded.
    auto listed = parseJson(send("GET", server.url() + "/_fake/requests").body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["method"], "POST");
    EXPECT_EQ(listed[0]["target"], "/v1/messages");
    EXPECT_EQ(listed[0]["format"], "anthropic");
    EXPECT_EQ(listed[0]["body"], claudeRequest("x"));
    EXPECT_EQ(send("DELETE", server.url() + "/_fake/requests").status, 200);
    EXPECT_EQ(parseJson(send("GET", server.url() + "/_fake/requests").body), Json::array());
}

TEST(FakeModelServer, TheStandaloneProgramServesAScriptUntilItIsStopped) {
    TempHome home;
    writeFile(home.path() / "script.json", R"({"default":{"texts":["Von der Datei"]}})");
    // No port is passed to the program; it prints its address, and the test learns it through this
    // pipe.
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child sends its stdout into the pipe and becomes the server program. _exit is reached
    // only if execl fails, and it ends this copy of the test process without running the inherited
    // exit handlers.
    if (child == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        ::close(output[0]);
        const std::string script = (home.path() / "script.json").string();
        ::execl(KORRIN_FAKE_SERVER_BINARY, KORRIN_FAKE_SERVER_BINARY, "--script", script.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    // The parent has closed its write end by now. Otherwise fgets could wait forever for a child
    // that died without printing, since the pipe would never reach its end.
    FILE* lines = ::fdopen(output[0], "r");
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, lines), nullptr);
    std::string announced = line;
    const std::string prefix = "fake model server listening on ";
    ASSERT_TRUE(announced.starts_with(prefix)) << announced;
    // The extra 1 drops the newline that ends the line.
    const std::string url = announced.substr(prefix.size(), announced.size() - prefix.size() - 1);
    EXPECT_EQ(textOf(send("POST", url + "/v1/messages", claudeRequest("x"))), "Von der Datei");
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Closed after the child has ended, so that a late write of the child cannot hit a pipe
    // without a reader.
    std::fclose(lines);
    // The program has to handle SIGTERM and return by itself. With the signal's default action it
    // would count as killed, and WIFEXITED would be false.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
} // namespace korrin::test
