/*
 * Keeps the table of commands and runs them by name. Both ways of registering end in insert, a
 * plain handler being wrapped in a coroutine first, so invoke has one kind of handler to call.
 * invoke turns null arguments into an empty object, checks them against the declaration and only
 * then awaits the handler.
 */
#include "host/command_registry.h"

#include "core/error.h"
#include "host/host_texts.h"

#include <cmath>

namespace korrin::host {
namespace {

bool hasType(const Json& value, ArgType type) {
    switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Number: return value.is_number();
    case ArgType::Integer:
        if (value.is_number_integer()) return true;
        // A whole number may arrive as a float: 3.0 passes and 3.5 does not. Infinity equals its
        // own floor, hence the isfinite test. Size is not limited, so 1e300 passes too.
        if (value.is_number_float()) {
            double number = value.get<double>();
            return std::isfinite(number) && std::floor(number) == number;
        }
        return false;
    case ArgType::Boolean: return value.is_boolean();
    case ArgType::Object: return value.is_object();
    case ArgType::Array: return value.is_array();
    case ArgType::Any: return true;
    }
    return false;
}

std::string inQuotes(std::string_view name) { return "\"" + std::string(name) + "\""; }

} // namespace

std::string_view argTypeName(ArgType type) {
    switch (type) {
    case ArgType::String: return kKindText;
    case ArgType::Number: return kKindNumber;
    case ArgType::Integer: return kKindInteger;
    case ArgType::Boolean: return kKindBoolean;
    case ArgType::Object: return kKindObject;
    case ArgType::Array: return kKindArray;
    case ArgType::Any: return kKindValue;
    }
    return kKindValue;
}

void CommandRegistry::add(std::string name, std::vector<Arg> arguments, Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    // A coroutine lambda reads its captures from the closure, not from its own frame. The closure
    // lives in m_commands, so the registry must outlive every running command.
    insert(std::move(name), std::move(arguments), [shared](Json args) -> asio::awaitable<Json> {
        co_return (*shared)(args);
    });
}

void CommandRegistry::addAsync(std::string name, std::vector<Arg> arguments, AsyncHandler handler) {
    insert(std::move(name), std::move(arguments), std::move(handler));
}

void CommandRegistry::insert(std::string name, std::vector<Arg> arguments, AsyncHandler handler) {
    // emplace would keep the first command and drop the second without a word, so the name is
    // tested beforehand.
    if (m_commands.contains(name)) throw Error("command " + inQuotes(name) + " is registered twice");
    m_commands.emplace(std::move(name), Command{std::move(arguments), std::move(handler)});
}

bool CommandRegistry::contains(std::string_view name) const { return m_commands.find(name) != m_commands.end(); }

std::vector<std::string> CommandRegistry::names() const {
    std::vector<std::string> result;
    result.reserve(m_commands.size());
    for (const auto& [name, command] : m_commands) result.push_back(name);
    return result;
}

const std::vector<Arg>& CommandRegistry::arguments(std::string_view name) const { return find(name).arguments; }

// The reference stays valid while commands are added, since a map does not move its nodes and
// nothing here removes one.
const CommandRegistry::Command& CommandRegistry::find(std::string_view name) const {
    auto it = m_commands.find(name);
    if (it == m_commands.end()) throw Error(unknownCommandMessage(name));
    return it->second;
}

void CommandRegistry::checkArguments(std::string_view name, const Json& args) const {
    const auto& command = find(name);
    if (!args.is_object()) throw Error(argumentsNotObjectMessage(name));
    // Walks the declaration, not the request: the first declared argument that fails is the one
    // reported, and undeclared extras reach the handler unmentioned. An optional argument given as
    // null passes as null, so handlers must expect that as well as a missing key.
    for (const auto& arg : command.arguments) {
        auto it = args.find(arg.name);
        const bool absent = it == args.end() || it->is_null();
        if (absent) {
            if (arg.presence == Presence::Required)
                throw Error(missingArgumentMessage(name, arg.name));
            continue;
        }
        if (!hasType(*it, arg.type))
            throw Error(argumentKindMessage(name, arg.name, argTypeName(arg.type)));
    }
}

// Name and arguments are taken by value because the coroutine starts only when awaited, when the
// caller's own strings may be gone.
asio::awaitable<Json> CommandRegistry::invoke(std::string name, Json args) const {
    // A request without arguments is the same as one with an empty object.
    if (args.is_null()) args = Json::object();
    checkArguments(name, args);
    const auto& command = find(name);
    co_return co_await command.handler(std::move(args));
}

} // namespace korrin::host
