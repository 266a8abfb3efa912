#include "host/host_runtime.h"

#include "core/engine_loop.h"
#include "engine/session_orchestrator.h"
#include "host/core_services.h"

#include <chrono>
#include <thread>

namespace korrin::host {
namespace {
constexpr std::chrono::seconds kRunEndWait{3};
} // namespace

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
    // A session still running is aborted and given a moment to end (with any earlier run that a
    // new start aborted and that is still finishing), so that none of its pending
    // work (a knowledge-base file job, say) completes into an engine loop being torn down. A run
    // that waits on a model request without a signal (the teacher) is not waited for longer.
    const bool running = m_loop->call([&] {
        auto run = m_services ? m_services->currentOrchestrator() : nullptr;
        if (run) run->abort();
        return m_services && m_services->runsGoing();
    });
    if (running) {
        const auto deadline = std::chrono::steady_clock::now() + kRunEndWait;
        while (std::chrono::steady_clock::now() < deadline && m_loop->call([&] { return m_services->runsGoing(); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_loop->call([&] { m_services.reset(); });
    m_loop->stop();
}

void HostRuntime::registerCommands(std::function<void(CommandRegistry&)> add) {
    m_loop->post([this, add = std::move(add)] { add(m_commands); });
}

} // namespace korrin::host
