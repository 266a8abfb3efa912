#pragma once
// One thread for blocking work that must not stall the engine (file writes of the host commands).
// Jobs run one after another in the order they were given, so two writes to the same file leave
// the content of the later request, as they would if the engine ran them itself.

#include <asio/awaitable.hpp>
#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>

namespace korrin::host {

class BlockingWorker {
public:
    BlockingWorker() : m_guard(m_context.get_executor()), m_thread([this] { m_context.run(); }) {}
    ~BlockingWorker() {
        m_guard.reset();
        m_context.stop();
        if (m_thread.joinable()) m_thread.join();
    }
    BlockingWorker(const BlockingWorker&) = delete;
    BlockingWorker& operator=(const BlockingWorker&) = delete;

    // Runs the function on the worker thread and resumes the awaiting coroutine on its own
    // executor with the function's result, or rethrows its failure there.
    template <typename F>
    asio::awaitable<std::invoke_result_t<F>> run(F work) {
        using R = std::invoke_result_t<F>;
        auto home = co_await asio::this_coro::executor;
        co_await asio::post(asio::bind_executor(m_context.get_executor(), asio::use_awaitable));
        std::exception_ptr failure;
        if constexpr (std::is_void_v<R>) {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<R> result;
            try {
                result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
            co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
            if (failure) std::rethrow_exception(failure);
            co_return std::move(*result);
        }
    }

private:
    asio::io_context m_context;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_thread;
};

} // namespace korrin::host
