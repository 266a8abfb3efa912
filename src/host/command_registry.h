#pragma once
// The commands the page may invoke, by name. Every module of the core registers its own commands
// here with one call per command (`registry.add(name, arguments, handler)`), the host commands
// under their own names (`write_journal_file`) and the rest as "scope.verb" (`settings.update`).
//
// The registry checks the declared arguments before a handler runs, so a handler never sees a
// missing required argument or one of another type; an unknown command is answered with an error
// too. Handlers run on the engine thread; a handler that must wait (for a dialog on the GTK
// thread, for a model) is a coroutine.

#include "core/json.h"

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::host {

// The JSON type an argument must have. Integer accepts any JSON number without a fraction.
enum class ArgType { String, Number, Integer, Boolean, Object, Array, Any };

// Whether a command can run without the argument. An optional argument given as null counts as
// absent, as everywhere in the system.
enum class Presence { Required, Optional };

struct Arg {
    std::string name;
    ArgType type = ArgType::Any;
    Presence presence = Presence::Required;
};

// "a string", "an integer", ... for messages.
std::string_view argTypeName(ArgType type);

class CommandRegistry {
public:
    // A handler receives the arguments object (never null) and gives its JSON result, or throws
    // Error whose message goes to the page unchanged.
    using Handler = std::function<Json(const Json& args)>;
    using AsyncHandler = std::function<asio::awaitable<Json>(Json args)>;

    // Registers a command; a name that is already taken throws Error (two modules must not
    // silently replace each other's commands).
    void add(std::string name, std::vector<Arg> arguments, Handler handler);
    void addAsync(std::string name, std::vector<Arg> arguments, AsyncHandler handler);

    bool contains(std::string_view name) const;
    // The names in alphabetical order.
    std::vector<std::string> names() const;
    // The declared arguments of a registered command; throws Error for an unknown one.
    const std::vector<Arg>& arguments(std::string_view name) const;

    // Checks the arguments against the command's declaration and runs it on the calling
    // coroutine's executor. Throws Error: `unknown command "x.y"`, `x.y: missing argument "path"`,
    // `x.y: argument "path" must be a string`, "x.y: arguments must be a JSON object", or the
    // handler's own error.
    asio::awaitable<Json> invoke(std::string name, Json args) const;

    // Only the argument check, for tests and for transports that want to fail early.
    void checkArguments(std::string_view name, const Json& args) const;

private:
    struct Command {
        std::vector<Arg> arguments;
        AsyncHandler handler;
    };
    const Command& find(std::string_view name) const;
    void insert(std::string name, std::vector<Arg> arguments, AsyncHandler handler);

    std::map<std::string, Command, std::less<>> m_commands;
};

} // namespace korrin::host
