#include "host/event_hub.h"

#include "core/log.h"

#include <vector>

namespace {
// Set while this thread calls subscribers, so a subscriber that unsubscribes does not wait for itself.
thread_local bool t_delivering = false;
} // namespace

namespace korrin::host {

std::string EventHub::message(std::string_view event, const Json& payload) {
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    return toJsonLine(message);
}

void EventHub::emit(EventName declared, const Json& payload) {
    const std::string_view event = declared.text();
    std::vector<std::shared_ptr<Subscriber>> snapshot;
    {
        std::lock_guard lock(m_mutex);
        if (m_subscribers.empty()) return;
        snapshot.reserve(m_subscribers.size());
        for (const auto& [id, subscriber] : m_subscribers) snapshot.push_back(subscriber);
    }
    const std::string text = message(event, payload);
    const std::string name(event);
    // Held while subscribers run, so unsubscribe() can wait for a call already under way.
    std::shared_lock delivering(m_delivering);
    const bool outer = !t_delivering;
    t_delivering = true;
    for (const auto& subscriber : snapshot) {
        // One transport that fails must not keep the event from the others.
        try {
            (*subscriber)(name, text);
        } catch (const std::exception& e) {
            log::error("Bridge", "delivering " + name + " failed: " + e.what());
        }
    }
    if (outer) t_delivering = false;
}

std::uint64_t EventHub::subscribe(Subscriber subscriber) {
    std::lock_guard lock(m_mutex);
    auto id = m_nextId++;
    m_subscribers.emplace(id, std::make_shared<Subscriber>(std::move(subscriber)));
    return id;
}

void EventHub::unsubscribe(std::uint64_t id) {
    {
        std::lock_guard lock(m_mutex);
        m_subscribers.erase(id);
    }
    // An emit on another thread may have taken the subscriber before it was erased: wait until
    // that call has returned, so the caller may free what the subscriber refers to.
    if (!t_delivering) std::unique_lock waitForDeliveries(m_delivering);
}

} // namespace korrin::host
