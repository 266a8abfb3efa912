#pragma once
// The engine loop: one asio::io_context run by one thread. Every core object lives on it; other
// threads (GTK, the HTTP server, the terminal) hand work in with post() and never touch core
// objects themselves.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/executor_work_guard.hpp>

#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace korrin {

class EngineLoop {
public:
    // Starts the engine thread at once.
    EngineLoop();
    // Stops the loop and joins the thread; pending work is dropped.
    ~EngineLoop();
    EngineLoop(const EngineLoop&) = delete;
    EngineLoop& operator=(const EngineLoop&) = delete;

    asio::io_context& context() { return m_context; }
    asio::any_io_executor executor() { return m_context.get_executor(); }
    bool onEngineThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    // Runs the function on the engine thread; callable from any thread.
    void post(std::function<void()> work);

    // Runs the function on the engine thread and waits for its result; never call it from the
    // engine thread itself.
    template <typename F>
    auto call(F&& work) -> decltype(work()) {
        using R = decltype(work());
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

    void stop();

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

// Starts a coroutine whose failure is logged under the tag instead of vanishing, as a bare
// `detached` would let it.
void spawnLogged(asio::any_io_executor executor, asio::awaitable<void> task, std::string tag);

// Runs a coroutine to completion on a private io_context of the calling thread and returns its
// result or rethrows its failure. For the command line and for tests, never inside the engine.
template <typename T>
T runSync(std::function<asio::awaitable<T>()> make) {
    asio::io_context context;
    std::optional<T> value;
    std::exception_ptr failure;
    asio::co_spawn(context, make(), [&](std::exception_ptr error, T result) {
        failure = error;
        if (!error) value.emplace(std::move(result));
    });
    context.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
}

void runSync(std::function<asio::awaitable<void>()> make);

} // namespace korrin
