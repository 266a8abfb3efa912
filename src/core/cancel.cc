/*
 * Callbacks sit in a shared state under ids counted from 1. The source runs them on abort; a
 * registration refers to the state only weakly, so it may outlive the source and its signals.
 */
#include "core/cancel.h"

#include "core/error.h"

namespace korrin {

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
    if (this != &other) {
        // Without this the callback held so far would stay registered with nothing left to remove
        // it.
        reset();
        m_state = std::move(other.m_state);
        m_id = other.m_id;
        other.m_id = 0;
    }
    return *this;
}

void CancelRegistration::reset() {
    if (auto state = m_state.lock()) state->callbacks.erase(m_id);
    m_state.reset();
    m_id = 0;
}

void CancelSignal::throwIfAborted() const {
    if (aborted()) throw Error::abort();
}

CancelRegistration CancelSignal::onAbort(std::function<void()> callback) const {
    if (!m_state) return {};
    if (m_state->aborted) {
        callback();
        return {};
    }
    auto id = m_state->nextId++;
    m_state->callbacks.emplace(id, std::move(callback));
    return CancelRegistration(m_state, id);
}

void CancelSource::abort() {
    if (m_state->aborted) return;
    // Set before the callbacks run, so a nested abort() returns at once and a late onAbort() calls
    // back immediately.
    m_state->aborted = true;
    // Callbacks may register or remove others while they run; take them out first.
    auto callbacks = std::move(m_state->callbacks);
    m_state->callbacks.clear();
    for (auto& [id, callback] : callbacks) callback();
}

} // namespace korrin
