/*
 * Joins a producer coroutine to its consumer through one shared state. push() queues a chunk and
 * cancels the timer that next() waits on, so the timer is a wake-up signal and not a clock. The
 * sink, the stream and the completion handler share ownership of the state, so the producer can
 * still end normally after the stream is gone.
 */
#include "core/chunk_stream.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace korrin {

void ChunkSink::push(std::string chunk) const {
    if (m_state->stopped || m_state->finished) return;
    m_state->chunks.push_back(std::move(chunk));
    m_state->notify();
}

void ChunkSink::onStop(std::function<void()> callback) const {
    if (m_state->stopped) {
        callback();
        return;
    }
    m_state->onStop = std::move(callback);
}

ChunkStream::ChunkStream(asio::any_io_executor executor, Producer producer)
    : m_executor(executor), m_producer(std::move(producer)),
      m_state(std::make_shared<detail::ChunkStreamState>(executor)) {}

ChunkStream::~ChunkStream() {
    // A moved-from stream has no state left to stop.
    if (m_state) stop();
}

void ChunkStream::start() {
    m_started = true;
    auto state = m_state;
    // A lambda coroutine refers to its closure, so the producer must outlive its coroutine even
    // when the consumer (and with it this stream) is gone first.
    auto producer = std::make_shared<Producer>(std::move(m_producer));
    asio::co_spawn(m_executor, (*producer)(ChunkSink(state)), [state, producer](std::exception_ptr error) {
        state->finished = true;
        // Once the consumer has stopped, nobody is left to receive a failure, so it is dropped.
        if (!state->stopped) state->failure = error;
        state->notify();
    });
}

asio::awaitable<std::optional<std::string>> ChunkStream::next() {
    if (!m_started) start();
    // After a wait only this copy is used, not the members of the stream.
    auto state = m_state;
    for (;;) {
        if (state->stopped) co_return std::nullopt;
        // Queued chunks go before the end or a failure: a producer that pushes two chunks and then
        // throws yields both, the third call rethrows, and a fourth returns none.
        if (!state->chunks.empty()) {
            std::string chunk = std::move(state->chunks.front());
            state->chunks.pop_front();
            co_return chunk;
        }
        if (state->finished) {
            if (state->failure) {
                auto failure = std::exchange(state->failure, nullptr);
                std::rethrow_exception(failure);
            }
            co_return std::nullopt;
        }
        // With no real expiry only notify() ends the wait. as_tuple delivers the cancellation as a
        // value instead of an exception, and the loop then looks at the state again.
        state->wake.expires_at(asio::steady_timer::time_point::max());
        co_await state->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

void ChunkStream::stop() {
    if (!m_state || m_state->stopped) return;
    m_state->stopped = true;
    m_state->chunks.clear();
    // A producer that has already ended has nothing left to release.
    auto onStop = std::exchange(m_state->onStop, nullptr);
    if (onStop && !m_state->finished) onStop();
    m_state->notify();
}

asio::awaitable<std::string> ChunkStream::readAll() {
    std::string text;
    while (auto chunk = co_await next()) text += *chunk;
    co_return text;
}

} // namespace korrin
