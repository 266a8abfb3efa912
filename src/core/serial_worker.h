#pragma once
// One thread for blocking work (files, the network, the sentence encoder), so that the engine
// thread never waits on it. Jobs run one at a time in the order they were given, so two writes of
// the same file leave the later content. A job that is awaited (`run`) hands its result or its
// failure back to the awaiting coroutine on that coroutine's own executor; a job that nobody
// awaits (`post`) logs its failure.
//
// Destruction finishes the queued jobs first, waiting at most Options::drainWait; the jobs still
// queued after that are dropped, each with one log line that names it (an awaiting caller gets an
// Error). A job that has begun is never cut short: the destructor waits for it to return.

#include "core/cancel.h"
#include "core/error.h"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace korrin {

class SerialWorker {
public:
    struct Options {
        // The tag of the worker's log lines ("[Journal] ...").
        std::string tag = "Worker";
        // How long destruction lets the queued jobs run before it drops the rest.
        std::chrono::milliseconds drainWait{5000};
    };

    SerialWorker();
    explicit SerialWorker(Options options);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Runs the job on the worker after every job given before and resumes the awaiting coroutine
    // on its own executor with the job's result (a non-void result must be default-constructible),
    // or rethrows its failure there. The name (a few words) identifies the job in the log. A job
    // may take a `const std::atomic<bool>&`: the stop flag of the cancellable overload. Pass the
    // job as a named local: GCC 12 destroys a temporary argument inside co_await twice.
    template <typename Job>
    auto run(std::string_view name, Job&& job) {
        return start(name, std::forward<Job>(job), nullptr);
    }
    // The same, cancellable: once the signal is aborted (on the caller's thread), a job that has
    // not begun is skipped and fails with AbortError; a job that has begun sees its stop flag set
    // and decides itself how to end.
    template <typename Job>
    auto run(std::string_view name, Job&& job, const CancelSignal& signal) {
        return start(name, std::forward<Job>(job), &signal);
    }

    // Queues a job that nobody awaits; returns at once. A failure is logged under the tag.
    void post(std::string_view name, std::function<void()> job);

    // Completes on the calling coroutine's executor once every job given before has been done.
    asio::awaitable<void> whenIdle();
    // The same, blocking the calling thread (at once on the worker's own thread).
    void waitUntilIdle();

private:
    // A queued job: run() on the worker, or drop() when destruction gives up on it.
    class Queued {
    public:
        explicit Queued(std::string name) : m_name(std::move(name)) {}
        virtual ~Queued() = default;
        virtual void run() = 0;
        virtual void drop() = 0;
        const std::string& name() const { return m_name; }

    private:
        std::string m_name;
    };

    template <typename Job>
    static decltype(auto) invoke(Job& job, const std::atomic<bool>& stop) {
        if constexpr (std::is_invocable_v<Job&, const std::atomic<bool>&>)
            return job(stop);
        else
            return job();
    }
    template <typename Job>
    using ResultOf = std::decay_t<decltype(invoke(std::declval<Job&>(), std::declval<const std::atomic<bool>&>()))>;

    template <typename Result>
    struct Completion {
        using Signature = void(std::exception_ptr, Result);
    };

    // An awaited job with the caller's completion handler. The handler is invoked on the caller's
    // executor, whose io_context is kept from running out of work meanwhile.
    template <typename Job, typename Handler, typename Result>
    class Awaited final : public Queued {
    public:
        using Guard = asio::executor_work_guard<asio::associated_executor_t<Handler>>;
        Awaited(std::string name, Job job, Handler handler, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<CancelRegistration> registration)
            : Queued(std::move(name)), m_job(std::move(job)), m_guard(asio::make_work_guard(asio::get_associated_executor(handler))),
              m_handler(std::move(handler)), m_stop(std::move(stop)), m_registration(std::move(registration)) {}

        void run() override {
            if (m_stop->load()) return complete(std::make_exception_ptr(Error::abort()), {});
            std::exception_ptr failure;
            std::optional<Value> value;
            try {
                if constexpr (std::is_void_v<Result>) {
                    invoke(*m_job, *m_stop);
                    value.emplace();
                } else {
                    value.emplace(invoke(*m_job, *m_stop));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            complete(failure, std::move(value));
        }
        void drop() override { complete(std::make_exception_ptr(Error(name() + " was dropped at shutdown")), {}); }

    private:
        struct Nothing {};
        using Value = std::conditional_t<std::is_void_v<Result>, Nothing, Result>;

        void complete(std::exception_ptr failure, std::optional<Value> value) {
            // What the job holds is released here, on the worker, before the caller resumes.
            m_job.reset();
            auto executor = m_guard.get_executor();
            asio::post(executor, [handler = std::move(m_handler), guard = std::move(m_guard), failure,
                                  value = std::move(value), registration = std::move(m_registration)]() mutable {
                // The registration belongs to the caller's thread, like the signal.
                registration.reset();
                if constexpr (std::is_void_v<Result>)
                    std::move(handler)(failure);
                else
                    std::move(handler)(failure, value ? std::move(*value) : Result{});
            });
        }

        std::optional<Job> m_job;
        Guard m_guard;
        Handler m_handler;
        std::shared_ptr<std::atomic<bool>> m_stop;
        std::shared_ptr<CancelRegistration> m_registration;
    };

    template <typename JobArg>
    auto start(std::string_view name, JobArg&& jobArg, const CancelSignal* signal) {
        using Job = std::decay_t<JobArg>;
        using Result = ResultOf<Job>;
        static_assert(std::is_void_v<Result> || std::is_default_constructible_v<Result>,
                      "a worker job's result must be default-constructible");
        auto stop = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<CancelRegistration> registration;
        if (signal)
            registration = std::make_shared<CancelRegistration>(signal->onAbort([stop] { stop->store(true); }));
        return asio::async_initiate<const asio::use_awaitable_t<>&, typename Completion<Result>::Signature>(
            [this, name = std::string(name), job = Job(std::forward<JobArg>(jobArg)), stop = std::move(stop),
             registration = std::move(registration)](auto handler) mutable {
                using Handler = decltype(handler);
                enqueue(std::make_unique<Awaited<Job, Handler, Result>>(std::move(name), std::move(job), std::move(handler),
                                                                         std::move(stop), std::move(registration)));
            },
            asio::use_awaitable);
    }

    void enqueue(std::unique_ptr<Queued> job);
    void work();

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Signalled whenever the queue gets shorter, for the draining destructor.
    std::condition_variable m_taken;
    std::deque<std::unique_ptr<Queued>> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

template <>
struct SerialWorker::Completion<void> {
    using Signature = void(std::exception_ptr);
};

} // namespace korrin
