#pragma once
// The events the core sends to its pages, as the bridge's declaration (src/host/bridge_contract.json)
// names them; the host's tests hold this list and the declaration to each other. EventHub::emit
// takes only these names, so an event the declaration lacks does not compile.

#include <array>
#include <cstddef>
#include <string_view>

namespace korrin::host {

inline constexpr std::array<std::string_view, 9> kBridgeEvents = {
    "menu:help",     "settings:changed", "profiles:changed", "summary:chunk",       "summary:end",
    "summary:error", "session:patch",    "history:changed",  "history:writeFailed",
};

// A declared event's name, checked when the program is compiled.
class EventName {
public:
    consteval EventName(const char* name) : m_name(name) { requireDeclared(); }
    consteval EventName(std::string_view name) : m_name(name) { requireDeclared(); }

    constexpr std::string_view text() const { return m_name; }

private:
    consteval void requireDeclared() const {
        for (std::string_view declared : kBridgeEvents)
            if (declared == m_name) return;
        // Reached only for a name outside kBridgeEvents: the constant evaluation fails there.
        throw "an event must be declared in src/host/bridge_contract.json and in kBridgeEvents";
    }

    std::string_view m_name;
};

} // namespace korrin::host
