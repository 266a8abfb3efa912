#pragma once
// A stream of text chunks that a consumer pulls with `co_await next()`, like an asynchronous
// generator: the producer coroutine starts at the first pull, its chunks arrive in order, its
// failure is rethrown by next(), and a consumer that stops early (stop() or destruction) tells the
// producer through ChunkSink::stopped() and the onStop callback, so it can release its request.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korrin {

namespace detail {
struct ChunkStreamState {
    explicit ChunkStreamState(asio::any_io_executor executor) : wake(executor) {}
    asio::steady_timer wake;
    std::deque<std::string> chunks;
    bool finished = false;
    bool stopped = false;
    std::exception_ptr failure;
    std::function<void()> onStop;
    void notify() { wake.cancel(); }
};
} // namespace detail

// The producer's handle: push chunks, learn whether the consumer has gone.
class ChunkSink {
public:
    explicit ChunkSink(std::shared_ptr<detail::ChunkStreamState> state) : m_state(std::move(state)) {}
    void push(std::string chunk) const;
    bool stopped() const { return m_state->stopped; }
    // Runs once when the consumer stops early (at once if it already has).
    void onStop(std::function<void()> callback) const;

private:
    std::shared_ptr<detail::ChunkStreamState> m_state;
};

class ChunkStream {
public:
    using Producer = std::function<asio::awaitable<void>(ChunkSink)>;

    ChunkStream(asio::any_io_executor executor, Producer producer);
    ChunkStream(ChunkStream&&) noexcept = default;
    ChunkStream& operator=(ChunkStream&&) noexcept = default;
    ~ChunkStream();

    // The next chunk, or none at the end of the stream. Rethrows the producer's failure.
    asio::awaitable<std::optional<std::string>> next();
    // Stops pulling; the producer is told once and its later chunks are dropped.
    void stop();

    // Reads the whole stream and joins its chunks.
    asio::awaitable<std::string> readAll();

private:
    void start();
    asio::any_io_executor m_executor;
    Producer m_producer;
    bool m_started = false;
    std::shared_ptr<detail::ChunkStreamState> m_state;
};

} // namespace korrin
