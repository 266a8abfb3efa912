#pragma once
// An observable store whose state is written through to the key-value storage under a fixed key,
// as the JSON text {"state": ..., "version": 0}, and laid over the defaults when it is loaded.
//
// Loading happens once, at construction: no stored text keeps the defaults; text that is not JSON
// keeps the defaults (the text stays until the next change overwrites it); an envelope with a
// numeric version other than 0 is logged as an error and ignored; otherwise the members of the
// stored state replace the default members whole. Every change is written at once; without a
// storage the store works in memory and warns on every change; a failing write raises to the
// caller after the new state is in memory.

#include "core/json.h"
#include "core/kv_storage.h"
#include "core/observable_store.h"

#include <optional>
#include <string>

namespace korrin::settings {

// The parts that do not depend on the state type.
class PersistedStorage {
public:
    PersistedStorage(KeyValueStorage* storage, std::string key) : m_storage(storage), m_key(std::move(key)) {}

    // The stored `state` object to lay over the defaults, or none (with the reason logged).
    std::optional<Json> loadState() const;
    // Wraps the state as {state, version: 0} and stores it. Throws Error when the write fails.
    void writeState(const Json& state) const;
    const std::string& key() const { return m_key; }
    bool available() const { return m_storage != nullptr; }

private:
    KeyValueStorage* m_storage;
    std::string m_key;
};

template <typename State>
class PersistedStore : public ObservableStore<State> {
protected:
    PersistedStore(KeyValueStorage* storage, std::string key, State defaults)
        : ObservableStore<State>(std::move(defaults)), m_storage(storage, std::move(key)) {}

    // Subclasses call this at the end of their constructor: lays the stored state over the
    // defaults through overlayStored().
    void load() {
        if (auto stored = m_storage.loadState()) this->setState(overlayStored(this->getState(), *stored));
    }

    // Replaces the state, notifies, then writes it through.
    void commit(State next) {
        this->setState(std::move(next));
        m_storage.writeState(persistedState(this->getState()));
    }

    // The members of the state that are stored, as JSON.
    virtual Json persistedState(const State& state) = 0;
    // The state with the stored members laid over it, each replacing its member whole.
    virtual State overlayStored(const State& current, const Json& stored) = 0;

    const PersistedStorage& storage() const { return m_storage; }

private:
    PersistedStorage m_storage;
};

} // namespace korrin::settings
