#pragma once
// Events from the core to every attached page, named "scope:name" ("menu:help",
// "session:patch", "settings:changed"). The core emits on the engine thread; each transport (the
// desktop window, every serve-mode event stream) subscribes and carries the event to its page on
// its own thread. Emitting to no subscriber is not a failure.

#include "core/json.h"
#include "host/bridge_events.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace korrin::host {

class EventHub {
public:
    // Receives the event's name and its message as compact JSON text: {"event": name,
    // "payload": value}; building the text once serves every subscriber.
    using Subscriber = std::function<void(const std::string& event, const std::string& message)>;

    // Callable from any thread. Subscribers are called on the emitting thread, one after another.
    // Only a declared event compiles (host/bridge_events.h).
    void emit(EventName event, const Json& payload);

    // Returns an id for unsubscribe(); callable from any thread.
    std::uint64_t subscribe(Subscriber subscriber);
    // After it returns the subscriber is not called again and no call of it is still running
    // (unless it is called from inside a subscriber), so what it refers to may be freed.
    void unsubscribe(std::uint64_t id);

    // The message text that emit() hands to subscribers.
    static std::string message(std::string_view event, const Json& payload);

private:
    std::mutex m_mutex;
    std::shared_mutex m_delivering;
    std::uint64_t m_nextId = 1;
    std::map<std::uint64_t, std::shared_ptr<Subscriber>> m_subscribers;
};

} // namespace korrin::host
