/*
 * Turns request texts into command runs on the engine loop and answers each outcome as JSON. Both
 * handle overloads first post to the loop. The text overload parses there and answers a request it
 * cannot read itself; otherwise both end in run, which spawns the command's coroutine and replies
 * from its completion handler. The request's id travels the whole way, so that the reply can carry
 * it.
 */
#include "host/bridge.h"

#include "core/engine_loop.h"
#include "core/error.h"
#include "core/log.h"
#include "host/host_texts.h"

#include <asio/co_spawn.hpp>

#include <memory>

namespace korrin::host {

std::string_view frontEndName(FrontEnd frontEnd) { return frontEnd == FrontEnd::Desktop ? "desktop" : "serve"; }

BridgeRequest parseBridgeRequest(std::string_view text, Json* idOut) {
    auto parsed = tryParseJson(text);
    // Depth is looked at only after a failed parse, to tell text that nests too deep from text
    // that is not JSON.
    if (!parsed && jsonNestsTooDeep(text))
        throw Error(bridgeRequestTooDeepMessage(kMaxJsonDepth));
    if (!parsed) throw Error(bridgeRequestMessage(kRequestNotJson));
    if (!parsed->is_object()) throw Error(bridgeRequestMessage(kRequestNotObject));
    BridgeRequest request;
    if (auto id = parsed->find("id"); id != parsed->end()) request.id = *id;
    // Handed out before the command is checked: {"id": 7} fails for want of a command, yet its
    // error reply carries 7. Text that is no object throws earlier and leaves idOut as it was.
    if (idOut) *idOut = request.id;
    auto command = parsed->find("command");
    if (command == parsed->end() || command->is_null()) throw Error(bridgeRequestMessage(kRequestWithoutCommand));
    if (!command->is_string()) throw Error(bridgeRequestMessage(kRequestCommandNotText));
    request.command = command->get<std::string>();
    if (auto args = parsed->find("args"); args != parsed->end()) {
        if (!args->is_null() && !args->is_object()) throw Error(bridgeRequestMessage(kRequestArgsNotObject));
        request.args = *args;
    }
    return request;
}

std::string successResponse(const Json& id, const Json& result) {
    Json response = Json::object();
    response["id"] = id;
    response["ok"] = true;
    response["result"] = result;
    return toJsonLine(response);
}

std::string failureResponse(const Json& id, std::string_view name, std::string_view message) {
    Json error = Json::object();
    error["name"] = std::string(name);
    error["message"] = std::string(message);
    Json response = Json::object();
    response["id"] = id;
    response["ok"] = false;
    response["error"] = std::move(error);
    return toJsonLine(response);
}

void Bridge::handle(std::string requestText, Reply reply) {
    m_loop.post([this, text = std::move(requestText), reply = std::move(reply)]() mutable {
        Json id;
        BridgeRequest request;
        try {
            request = parseBridgeRequest(text, &id);
        } catch (const Error& e) {
            log::warning("Bridge", e.message());
            reply(failureResponse(id, e.name(), e.message()));
            return;
        }
        // The reply is moved only here, so the catch branch above still holds a callable one.
        run(std::move(request), std::move(reply));
    });
}

void Bridge::handle(BridgeRequest request, Reply reply) {
    m_loop.post([this, request = std::move(request), reply = std::move(reply)]() mutable {
        run(std::move(request), std::move(reply));
    });
}

void Bridge::run(BridgeRequest request, Reply reply) {
    auto shared = std::make_shared<Reply>(std::move(reply));
    auto command = request.command;
    // invoke is a coroutine, so an unknown command or a bad argument does not throw out of run but
    // arrives as the failure below. Arguments and id are separate members, so the moves do not
    // depend on evaluation order.
    asio::co_spawn(m_loop.executor(), m_commands.invoke(request.command, std::move(request.args)),
                   [shared, id = std::move(request.id), command](std::exception_ptr failure, Json result) {
                       if (!failure) {
                           (*shared)(successResponse(id, result));
                           return;
                       }
                       const auto message = errorMessage(failure);
                       // An abort is still answered, under its own error name, but not logged as a
                       // failure.
                       const bool aborted = isAbortError(failure);
                       // Only the command and the text: arguments may hold a key or a user's text.
                       if (!aborted) log::info("Bridge", command + " failed: " + message);
                       (*shared)(failureResponse(id, aborted ? "AbortError" : "Error", message));
                   });
}

} // namespace korrin::host
