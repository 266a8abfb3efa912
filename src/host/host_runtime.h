#pragma once
// What every front end of the page needs: the engine thread, the command registry, the event hub,
// the core's services on the engine thread, and the bridge that ties them together.

#include "host/bridge.h"
#include "host/command_registry.h"
#include "host/event_hub.h"

#include <functional>
#include <memory>

namespace korrin {
class EngineLoop;
}

namespace korrin::host {

class CoreServices;

class HostRuntime {
public:
    // Starts the engine thread and builds the core's services on it (storage, keyring, stores)
    // without waiting for them.
    explicit HostRuntime(FrontEnd frontEnd);
    // Destroys the services on the engine thread, then stops it.
    ~HostRuntime();
    HostRuntime(const HostRuntime&) = delete;
    HostRuntime& operator=(const HostRuntime&) = delete;

    EngineLoop& loop() { return *m_loop; }
    EventHub& events() { return m_events; }
    Bridge& bridge() { return *m_bridge; }

    // Lets a front end add its own commands (window, dialogs); call it before the transport
    // starts, so they are registered (on the engine thread) before the first request runs.
    void registerCommands(std::function<void(CommandRegistry&)> add);

private:
    std::unique_ptr<EngineLoop> m_loop;
    EventHub m_events;
    CommandRegistry m_commands;
    std::unique_ptr<CoreServices> m_services;
    std::unique_ptr<Bridge> m_bridge;
};

} // namespace korrin::host
