#pragma once
// An observable store: one state value, replaced whole on every change, with listeners that are
// told the new and the previous state after each change. Views subscribe with a selector and are
// told only when the selected value changes (by ==, which for shared records is identity).

#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace korrin {

template <typename State>
class ObservableStore {
public:
    using Listener = std::function<void(const State& next, const State& previous)>;
    // Calling it removes the listener; calling it twice is harmless.
    using Unsubscribe = std::function<void()>;

    explicit ObservableStore(State initial = State{}) : m_state(std::move(initial)) {}
    virtual ~ObservableStore() = default;

    const State& getState() const { return m_state; }

    Unsubscribe subscribe(Listener listener) {
        auto id = m_nextId++;
        m_listeners->emplace(id, std::make_shared<Listener>(std::move(listener)));
        std::weak_ptr<Listeners> listeners = m_listeners;
        return [listeners, id] {
            if (auto alive = listeners.lock()) alive->erase(id);
        };
    }

    template <typename Select, typename OnChange>
    Unsubscribe subscribe(Select select, OnChange onChange) {
        return subscribe([select, onChange](const State& next, const State& previous) {
            auto nextValue = select(next);
            auto previousValue = select(previous);
            if (!(nextValue == previousValue)) onChange(nextValue, previousValue);
        });
    }

protected:
    // Replaces the state and notifies every listener with the new and the previous state.
    void setState(State next) {
        State previous = std::exchange(m_state, std::move(next));
        // A listener may subscribe or unsubscribe others while it runs; notify a snapshot.
        std::vector<std::shared_ptr<Listener>> snapshot;
        snapshot.reserve(m_listeners->size());
        for (auto& [id, listener] : *m_listeners) snapshot.push_back(listener);
        for (auto& listener : snapshot) (*listener)(m_state, previous);
    }

private:
    using Listeners = std::map<std::uint64_t, std::shared_ptr<Listener>>;
    State m_state;
    std::shared_ptr<Listeners> m_listeners = std::make_shared<Listeners>();
    std::uint64_t m_nextId = 1;
};

} // namespace korrin
