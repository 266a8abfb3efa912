#pragma once
// A one-shot waitable: one coroutine waits on it, the first complete() hands it a value. The
// round-extension handshake stores resolver() in the live session and waits on wait().

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace korrin {

template <typename T>
class OneShot {
public:
    explicit OneShot(asio::any_io_executor executor) : m_state(std::make_shared<State>(executor)) {}

    // Completes the waitable with the value; later calls do nothing.
    void complete(T value) const { m_state->complete(std::move(value)); }
    bool completed() const { return m_state->value.has_value(); }

    // A callback that completes this waitable; it keeps the shared state alive on its own.
    std::function<void(T)> resolver() const {
        return [state = m_state](T value) { state->complete(std::move(value)); };
    }

    // Suspends until complete() is called and returns its value.
    asio::awaitable<T> wait() const {
        auto state = m_state;
        while (!state->value) {
            state->timer.expires_at(asio::steady_timer::time_point::max());
            co_await state->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        }
        co_return *state->value;
    }

private:
    struct State {
        explicit State(asio::any_io_executor executor) : timer(executor) {}
        void complete(T v) {
            if (value) return;
            value.emplace(std::move(v));
            timer.cancel();
        }
        asio::steady_timer timer;
        std::optional<T> value;
    };
    std::shared_ptr<State> m_state;
};

} // namespace korrin
