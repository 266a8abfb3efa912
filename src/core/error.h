#pragma once
// The one error type of the engine: a message text and a name. Cancellation is the same type
// with the name "AbortError"; callers tell it apart by name, never by parsing the text.

#include <exception>
#include <string>

namespace korrin {

class Error : public std::exception {
public:
    explicit Error(std::string message, std::string name = "Error")
        : m_message(std::move(message)), m_name(std::move(name)) {}

    // The error a cancelled operation fails with.
    static Error abort(std::string message = "The operation was aborted.") {
        return Error(std::move(message), "AbortError");
    }

    const std::string& message() const noexcept { return m_message; }
    const std::string& name() const noexcept { return m_name; }
    bool isAbort() const noexcept { return m_name == "AbortError"; }
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
    std::string m_name;
};

// True when the exception is a korrin::Error named "AbortError".
bool isAbortError(const std::exception_ptr& error) noexcept;

// The message text of any exception: Error::message, std::exception::what, or a fixed text.
std::string errorMessage(const std::exception_ptr& error);

} // namespace korrin
