#pragma once
// The bridge between a page and the core. A request is the JSON text
// {"id": any, "command": "scope.verb", "args": {...}}; its response is
// {"id": same, "ok": true, "result": value} or
// {"id": same, "ok": false, "error": {"name": "Error" | "AbortError", "message": text}}.
// The desktop window sends requests through a WebKit message handler and serve mode through
// POST /api/invoke; both hand the text to Bridge::handle. docs/bridge.md lists the commands.

#include "core/json.h"
#include "host/command_registry.h"

#include <functional>
#include <string>
#include <string_view>

namespace korrin {
class EngineLoop;
}

namespace korrin::host {

// Which front end a page is attached through. The page asks with `app.info` and uses its own
// fallbacks (a browser download, a path field) where serve mode has no native dialog.
enum class FrontEnd { Desktop, Serve };
std::string_view frontEndName(FrontEnd frontEnd);

struct BridgeRequest {
    Json id;      // echoed in the response; null when the request had none
    std::string command;
    Json args;    // an object, or null when the request had none
};

// Reads a request. Throws Error that says what is wrong ("bridge request: \"command\" must be a
// string"); the id is still read where it can be, so the reply can carry it. Text nested deeper
// than kMaxJsonDepth is refused before a tree is built.
BridgeRequest parseBridgeRequest(std::string_view text, Json* idOut = nullptr);

std::string successResponse(const Json& id, const Json& result);
std::string failureResponse(const Json& id, std::string_view name, std::string_view message);

class Bridge {
public:
    using Reply = std::function<void(std::string response)>;

    // The registry must be complete before the first request and outlive the bridge.
    Bridge(EngineLoop& loop, const CommandRegistry& commands) : m_loop(loop), m_commands(commands) {}

    // Callable from any thread. Runs the command on the engine thread and calls `reply` exactly
    // once with the response text, on the engine thread; a request that cannot be read, an
    // unknown command and bad arguments are answered with an error response like any failure.
    void handle(std::string requestText, Reply reply);
    // The same for a request already read (serve mode reads it on its own thread, so it can
    // answer one that cannot be read with 400).
    void handle(BridgeRequest request, Reply reply);

private:
    // On the engine thread.
    void run(BridgeRequest request, Reply reply);

    EngineLoop& m_loop;
    const CommandRegistry& m_commands;
};

} // namespace korrin::host
