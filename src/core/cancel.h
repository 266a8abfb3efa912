#pragma once
// The abort controller of a session run: a CancelSource that the owner aborts and CancelSignals
// that operations check or subscribe to. Used on the engine thread only, like everything else in
// the core.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace korrin {

namespace detail {
struct CancelState {
    bool aborted = false;
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
};
} // namespace detail

// Removes its callback from the signal when destroyed (or reset), so a finished operation is not
// called back by a later abort.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
        : m_state(std::move(state)), m_id(id) {}
    CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
    CancelRegistration& operator=(CancelRegistration&& other) noexcept;
    CancelRegistration(const CancelRegistration&) = delete;
    CancelRegistration& operator=(const CancelRegistration&) = delete;
    ~CancelRegistration() { reset(); }
    void reset();

private:
    std::weak_ptr<detail::CancelState> m_state;
    std::uint64_t m_id = 0;
};

class CancelSignal {
public:
    // A signal that is never aborted: for operations that run without one.
    CancelSignal() = default;

    bool aborted() const { return m_state && m_state->aborted; }
    // Throws the AbortError when the signal is set.
    void throwIfAborted() const;
    // Runs the callback once when the source aborts, at once if it already has.
    [[nodiscard]] CancelRegistration onAbort(std::function<void()> callback) const;

private:
    friend class CancelSource;
    explicit CancelSignal(std::shared_ptr<detail::CancelState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::CancelState> m_state;
};

class CancelSource {
public:
    CancelSource() : m_state(std::make_shared<detail::CancelState>()) {}
    CancelSignal signal() const { return CancelSignal(m_state); }
    bool aborted() const { return m_state->aborted; }
    // Sets the signal and runs every registered callback once; later calls do nothing.
    void abort();

private:
    std::shared_ptr<detail::CancelState> m_state;
};

} // namespace korrin
