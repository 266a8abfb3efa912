// The command registry: argument checks before a handler runs, unknown commands, and handlers'
// own results and failures.
#include "host/command_registry.h"

#include "core/engine_loop.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::host {
namespace {

// Runs the invocation to its end and returns its value or throws its Error, so plain and
// asynchronous commands are tested alike. The lambda refers to args, which live in this frame
// until runSync is done.
Json run(const CommandRegistry& registry, const std::string& name, Json args) {
    return runSync<Json>([&]() { return registry.invoke(name, args); });
}

// One command with an argument of six types and an optional one. The handler counts its calls
// through the pointer, which must outlive the registry, and returns its arguments so that a test
// can see what got through.
CommandRegistry sampleRegistry(int* calls) {
    CommandRegistry registry;
    registry.add("sample.all",
                 {{"text", ArgType::String},
                  {"number", ArgType::Number},
                  {"count", ArgType::Integer},
                  {"flag", ArgType::Boolean},
                  {"object", ArgType::Object},
                  {"list", ArgType::Array},
                  {"note", ArgType::String, Presence::Optional}},
                 [calls](const Json& args) {
                     ++*calls;
                     return args;
                 });
    return registry;
}

// Every required argument with a fitting value and the optional "note" left out. Tests change a
// single member of it, so an error can only come from that member.
Json validArguments() {
    return Json::parse(R"({"text": "a", "number": 1.5, "count": 3, "flag": false, "object": {}, "list": []})");
}

TEST(CommandRegistry, ChecksEveryArgumentBeforeTheHandlerRuns) {
    struct Case {
        const char* name;
        const char* member;
        Json value; // null removes the member
        const char* message;
    };
    // No value is converted to the declared type: "1" is not a number, 0 is not false and true is
    // not an integer. The fraction decides between the number types, as 1.5 passes for "number"
    // while 2.5 is refused for "count".
    const std::vector<Case> cases = {
        {"missing text", "text", nullptr, "sample.all: das Argument \"text\" fehlt"},
        {"text as number", "text", 5, "sample.all: das Argument \"text\" muss ein Text sein"},
        {"number as text", "number", "1", "sample.all: das Argument \"number\" muss eine Zahl sein"},
        {"count with a fraction", "count", 2.5, "sample.all: das Argument \"count\" muss eine ganze Zahl sein"},
        {"count as boolean", "count", true, "sample.all: das Argument \"count\" muss eine ganze Zahl sein"},
        {"flag as number", "flag", 0, "sample.all: das Argument \"flag\" muss true oder false sein"},
        {"object as list", "object", Json::array(), "sample.all: das Argument \"object\" muss ein Objekt sein"},
        {"list as object", "list", Json::object(), "sample.all: das Argument \"list\" muss eine Liste sein"},
        {"optional of the wrong type", "note", false, "sample.all: das Argument \"note\" muss ein Text sein"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        auto registry = sampleRegistry(&calls);
        auto args = validArguments();
        if (c.value.is_null()) args.erase(c.member);
        else args[c.member] = c.value;
        EXPECT_KORRIN_ERROR(run(registry, "sample.all", args), c.message);
        // The count shows that the refusal came before the handler, not from it.
        EXPECT_EQ(calls, 0);
    }
}

// A member set to null is treated like one that was left out, so the optional one passes and the
// required one is reported as missing, not as having the wrong type. Only the first run reaches
// the handler, hence the single call.
TEST(CommandRegistry, NullCountsAsAbsent) {
    int calls = 0;
    auto registry = sampleRegistry(&calls);
    auto args = validArguments();
    args["note"] = nullptr; // optional: fine
    EXPECT_NO_THROW(run(registry, "sample.all", args));
    args["text"] = nullptr; // required: missing
    EXPECT_KORRIN_ERROR(run(registry, "sample.all", args), "sample.all: das Argument \"text\" fehlt");
    EXPECT_EQ(calls, 1);
}

TEST(CommandRegistry, IntegralFloatsAreIntegersAndExtraMembersAreIgnored) {
    int calls = 0;
    auto registry = sampleRegistry(&calls);
    auto args = validArguments();
    // JSON keeps 4.0 as a floating-point number, yet it has no fraction and so counts as an
    // integer.
    args["count"] = 4.0;
    args["unknown"] = "kept";
    auto result = run(registry, "sample.all", args);
    // An undeclared member is not refused and not stripped either: the handler still receives it.
    EXPECT_EQ(result["unknown"], "kept");
    EXPECT_EQ(calls, 1);
}

TEST(CommandRegistry, UnknownCommandsAndNonObjectArguments) {
    CommandRegistry registry;
    registry.add("app.none", {}, [](const Json&) { return Json("ok"); });
    EXPECT_KORRIN_ERROR(run(registry, "app.nothing", Json::object()), "unbekannter Befehl \"app.nothing\"");
    // An array is refused even when it is empty and the command takes no arguments. Only null
    // stands in for an empty object.
    EXPECT_KORRIN_ERROR(run(registry, "app.none", Json::array()), "app.none: die Argumente müssen ein JSON-Objekt sein");
    // No arguments at all is the same as an empty object.
    EXPECT_EQ(run(registry, "app.none", nullptr), "ok");
}

// The message arrives without the command's name in front, unlike the messages of the argument
// check, because the handler's text is already what the user is to read.
TEST(CommandRegistry, HandlerFailuresPassThroughUnchanged) {
    CommandRegistry registry;
    registry.add("host.fail", {}, [](const Json&) -> Json { throw Error("Datei schreiben fehlgeschlagen: Is a directory"); });
    registry.add("host.abort", {}, [](const Json&) -> Json { throw Error::abort(); });
    EXPECT_KORRIN_ERROR(run(registry, "host.fail", Json::object()), "Datei schreiben fehlgeschlagen: Is a directory");
    // The error macro is given only a message, but here the name matters, since it tells a
    // cancellation from a failure. The ADD_FAILURE line catches a run that throws nothing.
    try {
        run(registry, "host.abort", Json::object());
        ADD_FAILURE() << "expected an AbortError";
    } catch (const Error& e) {
        EXPECT_EQ(e.name(), "AbortError");
    }
}

TEST(CommandRegistry, AsyncHandlersAndNames) {
    CommandRegistry registry;
    // The coroutine takes its arguments by value, so they live in its own frame and stay valid if
    // it is suspended. A reference could outlast the caller's object.
    registry.addAsync("b.async", {{"value", ArgType::Integer}}, [](Json args) -> asio::awaitable<Json> {
        co_return args["value"].get<int>() * 2;
    });
    registry.add("a.sync", {}, [](const Json&) { return Json(nullptr); });
    EXPECT_EQ(run(registry, "b.async", Json{{"value", 21}}), 42);
    // The names come back sorted, not in the order of registration: "a.sync" was added second.
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"a.sync", "b.async"}));
    EXPECT_TRUE(registry.contains("a.sync"));
    EXPECT_FALSE(registry.contains("c.none"));
    // A second registration under the same name throws and does not replace the first handler.
    EXPECT_KORRIN_ERROR(registry.add("a.sync", {}, [](const Json&) { return Json(nullptr); }),
                        "command \"a.sync\" is registered twice");
}

} // namespace
} // namespace korrin::host
