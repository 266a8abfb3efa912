/*
 * Runs posted functions and coroutines on an asio context, either the long-lived one of the engine
 * thread or a private one that lasts for a single runSync call. The engine's context stays in
 * run() until stop() ends it.
 */
#include "core/engine_loop.h"

#include "core/error.h"
#include "core/log.h"

namespace korrin {

// Without the guard, run() would return as soon as no work was queued. The thread is the last
// member, so the context and guard exist before it starts.
EngineLoop::EngineLoop()
    : m_guard(asio::make_work_guard(m_context)), m_thread([this] {
          for (;;) {
              try {
                  m_context.run();
                  return;
              } catch (const std::exception& e) {
                  // A handler that throws must not take the whole engine down.
                  log::error("Engine", std::string("Unhandled failure on the engine thread: ") + e.what());
              }
          }
      }) {}

EngineLoop::~EngineLoop() { stop(); }

void EngineLoop::post(std::function<void()> work) { asio::post(m_context, std::move(work)); }

void EngineLoop::stop() {
    m_guard.reset();
    m_context.stop();
    if (m_thread.joinable()) {
        // A thread cannot join itself, so a stop() from a handler detaches instead.
        if (onEngineThread()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

void spawnLogged(asio::any_io_executor executor, asio::awaitable<void> task, std::string tag) {
    asio::co_spawn(executor, std::move(task), [tag = std::move(tag)](std::exception_ptr error) {
        if (error) log::error(tag, "Task failed: " + errorMessage(error));
    });
}

void runSync(std::function<asio::awaitable<void>()> make) {
    asio::io_context context;
    std::exception_ptr failure;
    asio::co_spawn(context, make(), [&](std::exception_ptr error) { failure = error; });
    context.run();
    if (failure) std::rethrow_exception(failure);
}

} // namespace korrin
