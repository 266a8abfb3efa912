/*
 * Runs queued jobs on one thread, which takes them from the front of a deque that callers fill at
 * the back. The deque and the stop flag are shared under m_mutex; m_wake tells the worker of new
 * work or of the stop, and m_taken tells the destructor that the queue got shorter. Jobs run and
 * are dropped outside the lock, so a running job can queue another.
 */
#include "core/serial_worker.h"

#include "core/log.h"

#include <future>

namespace korrin {
namespace {

// A job nobody awaits: its failure can only go to the log.
class Posted final {
public:
    Posted(std::string tag, std::string name, std::function<void()> job)
        : m_tag(std::move(tag)), m_name(std::move(name)), m_job(std::move(job)) {}
    // Catches everything, since an exception that left the worker's thread function would end the
    // process.
    void operator()() const {
        try {
            m_job();
        } catch (...) {
            log::error(m_tag, m_name + " failed: " + errorMessage(std::current_exception()));
        }
    }

private:
    std::string m_tag;
    std::string m_name;
    std::function<void()> m_job;
};

} // namespace

SerialWorker::SerialWorker() : SerialWorker(Options{}) {}

// The thread starts inside the initialiser list and uses the mutex, the queue and the flag at
// once, so m_thread has to stay the last member declared.
SerialWorker::SerialWorker(Options options) : m_options(std::move(options)), m_thread([this] { work(); }) {}

SerialWorker::~SerialWorker() {
    std::deque<std::unique_ptr<Queued>> dropped;
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_wake.notify_one();
        // The wait releases the lock, so the worker can go on taking jobs. An empty queue means
        // the last job was taken, not that it has finished; the join below covers that.
        m_taken.wait_for(lock, m_options.drainWait, [this] { return m_jobs.empty(); });
        // Taking the rest under the lock leaves the worker an empty queue, so it returns after its
        // current job.
        dropped.swap(m_jobs);
    }
    for (auto& job : dropped) {
        log::error(m_options.tag, "Dropped at shutdown, not done within " + std::to_string(m_options.drainWait.count()) +
                                      " ms: " + job->name());
        job->drop();
    }
    // A job that has begun is waited for: it may be writing a file.
    if (m_thread.joinable()) m_thread.join();
}

void SerialWorker::enqueue(std::unique_ptr<Queued> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void SerialWorker::work() {
    for (;;) {
        std::unique_ptr<Queued> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            // The stop flag alone does not end the loop: jobs still queued go on running while the
            // destructor drains.
            if (m_jobs.empty()) return; // stopping, and nothing is left
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        m_taken.notify_all();
        job->run();
    }
}

void SerialWorker::post(std::string_view name, std::function<void()> job) {
    class Fired final : public Queued {
    public:
        Fired(std::string name, Posted job) : Queued(std::move(name)), m_job(std::move(job)) {}
        void run() override { m_job(); }
        // Nobody waits for the result, and the destructor has already logged the name.
        void drop() override {}

    private:
        Posted m_job;
    };
    std::string jobName(name);
    Posted posted(m_options.tag, jobName, std::move(job));
    enqueue(std::make_unique<Fired>(std::move(jobName), std::move(posted)));
}

asio::awaitable<void> SerialWorker::whenIdle() {
    auto nothing = [] {};
    co_await run("wait for earlier jobs", std::move(nothing));
}

void SerialWorker::waitUntilIdle() {
    // On the worker's own thread the marker could not run before the current job returned, so
    // waiting would never end.
    if (std::this_thread::get_id() == m_thread.get_id()) return;
    // Released when the worker reaches it, or when destruction drops it.
    class Marker final : public Queued {
    public:
        explicit Marker(std::promise<void>& reached) : Queued("wait for earlier jobs"), m_reached(reached) {}
        void run() override { m_reached.set_value(); }
        // Dropping releases the waiting thread too, or it would stay blocked for good.
        void drop() override { m_reached.set_value(); }

    private:
        std::promise<void>& m_reached;
    };
    std::promise<void> reached;
    auto done = reached.get_future();
    enqueue(std::make_unique<Marker>(reached));
    done.wait();
}

} // namespace korrin
