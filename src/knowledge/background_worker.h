#pragma once
// A thread for blocking work (the knowledge base reading and writing its files, the sentence
// encoder fetching, loading and running its model), so that the engine thread never waits on the
// disk or the network. Jobs run one at a time in the order they were given, so two saves cannot
// overtake each other; the awaiting coroutine resumes on its own executor.

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace korrin::knowledge {

class BackgroundWorker {
public:
    BackgroundWorker() : m_pool(1) {}
    // Waits for every job given so far: a file write that has begun is never cut short.
    ~BackgroundWorker() { m_pool.join(); }
    BackgroundWorker(const BackgroundWorker&) = delete;
    BackgroundWorker& operator=(const BackgroundWorker&) = delete;

    // Runs the job on the worker thread and gives its result (or rethrows its failure). The
    // result type must be default-constructible.
    template <typename Job, typename Result = std::invoke_result_t<Job>>
    asio::awaitable<Result> run(Job job) {
        auto& pool = m_pool;
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Result)>(
            [&pool, job = std::move(job)](auto handler) mutable {
                // The caller's executor must not run out of work while the job runs elsewhere.
                auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
                asio::post(pool, [job = std::move(job), handler = std::move(handler), guard = std::move(guard)]() mutable {
                    std::exception_ptr failure;
                    std::optional<Result> result;
                    try {
                        result.emplace(job());
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    auto executor = guard.get_executor();
                    asio::post(executor, [handler = std::move(handler), failure, result = std::move(result),
                                          guard = std::move(guard)]() mutable {
                        std::move(handler)(failure, result ? std::move(*result) : Result{});
                    });
                });
            },
            asio::use_awaitable);
    }

private:
    asio::thread_pool m_pool;
};

} // namespace korrin::knowledge
