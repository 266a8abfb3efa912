#include "host/host_runtime.h"

#include "core/engine_loop.h"
#include "host/core_services.h"

namespace korrin::host {

HostRuntime::HostRuntime(FrontEnd frontEnd) : m_loop(std::make_unique<EngineLoop>()) {
    // The stores belong to the engine thread from their first moment. Opening the storage and
    // probing the keyring run there while the front end starts; every request is posted to the
    // same thread after this, so none can run before the commands are registered.
    m_loop->post([this, frontEnd] {
        m_services = std::make_unique<CoreServices>(m_commands, m_events, frontEnd, openAppStorage(),
                                                    openCredentialStore());
    });
    m_bridge = std::make_unique<Bridge>(*m_loop, m_commands);
}

HostRuntime::~HostRuntime() {
    m_loop->call([&] { m_services.reset(); });
    m_loop->stop();
}

void HostRuntime::registerCommands(std::function<void(CommandRegistry&)> add) {
    m_loop->post([this, add = std::move(add)] { add(m_commands); });
}

} // namespace korrin::host
