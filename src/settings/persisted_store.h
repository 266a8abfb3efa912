#pragma once
// An observable store whose state is written through to the key-value storage under a fixed key,
// as the JSON text {"state": ..., "version": 0}, and laid over the defaults when it is loaded.
//
// Loading happens at construction: no stored text keeps the defaults; text that is not JSON
// keeps the defaults (the text stays until the next change overwrites it); an envelope with a
// numeric version other than 0 is logged as an error and ignored; otherwise the members of the
// stored state replace the default members whole. Every change is written at once; without a
// storage the store works in memory and warns on every change; a failing write raises to the
// caller after the new state is in memory.
//
// Other processes write the same storage. A change is therefore applied to the state as stored
// at the moment of writing, inside one write transaction, never to a copy read earlier; and
// `refresh` reads the stored state again when another process wrote since this store last read.
// One store per key and storage connection: the check cannot tell this store's own writes from
// those of a second store on the same connection.

#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "core/log.h"
#include "core/observable_store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace korrin::settings {

// The parts that do not depend on the state type.
class PersistedStorage {
public:
    PersistedStorage(KeyValueStorage* storage, std::string key) : m_storage(storage), m_key(std::move(key)) {}

    // The `state` object of a stored text, or none (with the reason logged).
    std::optional<Json> parseState(const std::optional<std::string>& text) const;
    // The stored text; a failure to read is logged and counts as no text.
    std::optional<std::string> readText() const;
    // Wraps the state as {state, version: 0} and stores it. Throws Error when the write fails.
    // Without a storage it only warns.
    void writeState(const Json& state) const;
    // The stored form of a state.
    static std::string envelopeText(const Json& state);
    // One read-modify-write of the stored text in a write transaction (KeyValueStorage::updateItem).
    void updateText(const KeyValueStorage::Change& change) const { m_storage->updateItem(m_key, change); }
    // Changes when another process wrote to the storage (KeyValueStorage::externalVersion).
    std::uint64_t externalVersion() const { return m_storage ? m_storage->externalVersion() : 0; }

    const std::string& key() const { return m_key; }
    bool available() const { return m_storage != nullptr; }

private:
    KeyValueStorage* m_storage;
    std::string m_key;
};

template <typename State>
class PersistedStore : public ObservableStore<State> {
public:
    // Reads the stored state again when another process has written to the storage since this
    // store last read or wrote it; listeners hear of it only when the state differs. Gives whether
    // it read again. A storage that cannot tell is logged and leaves the state as it is.
    bool refresh() {
        if (!m_storage.available()) return false;
        try {
            const auto version = m_storage.externalVersion();
            if (version == m_seenVersion) return false;
            // The version is taken before the text: a write between the two is read now and again
            // at the next refresh, never missed.
            State next = fromStorage(m_storage.readText());
            m_seenVersion = version;
            if (!(next == this->getState())) this->setState(std::move(next));
            return true;
        } catch (const Error& e) {
            log::warning("Storage", "Cannot check \"" + m_storage.key() + "\" for changes of other processes: " +
                                        e.message());
            return false;
        }
    }

protected:
    PersistedStore(KeyValueStorage* storage, std::string key, State defaults)
        : ObservableStore<State>(defaults), m_storage(storage, std::move(key)), m_defaults(std::move(defaults)) {}

    // Subclasses call this at the end of their constructor: lays the stored state over the
    // defaults through overlayStored() and completes it through loaded().
    void load() {
        if (!m_storage.available()) {
            this->setState(loaded(m_defaults));
            return;
        }
        try {
            m_seenVersion = m_storage.externalVersion();
        } catch (const Error& e) {
            log::warning("Storage", "Cannot read the version of the storage: " + e.message());
        }
        this->setState(fromStorage(m_storage.readText()));
    }

    // Applies the change to the state as it is stored at this moment and writes the result, in
    // one write transaction; then the result is the state and listeners are told. A failing write
    // raises after the new state is in memory, as in a single process; a change that throws
    // changes nothing.
    void commit(const std::function<State(const State&)>& change) {
        refresh();
        if (!m_storage.available()) {
            this->setState(change(this->getState()));
            beforeWrite(this->getState());
            m_storage.writeState(persistedState(this->getState()));
            return;
        }
        std::optional<State> next;
        bool changeFailed = false;
        try {
            m_storage.updateText([&](const std::optional<std::string>& text) {
                // No other process can write while this runs. When one wrote since this store last
                // read, its record is what the change applies to.
                const auto version = m_storage.externalVersion();
                const State base = version == m_seenVersion ? this->getState() : fromStorage(text);
                try {
                    next = change(base);
                } catch (...) {
                    changeFailed = true;
                    throw;
                }
                m_seenVersion = version;
                beforeWrite(*next);
                return PersistedStorage::envelopeText(persistedState(*next));
            });
        } catch (...) {
            if (changeFailed) throw;
            if (!next) next = change(this->getState());
            this->setState(std::move(*next));
            throw;
        }
        this->setState(std::move(*next));
    }

    // The members of the state that are stored, as JSON.
    virtual Json persistedState(const State& state) = 0;
    // The state with the stored members laid over it, each replacing its member whole.
    virtual State overlayStored(const State& current, const Json& stored) = 0;
    // What a state read from the storage also carries besides the stored members (the settings
    // take their keys from the credential store here).
    virtual State loaded(State state) { return state; }
    // Runs inside the write transaction just before the state is stored; a failure stops the write.
    virtual void beforeWrite(const State&) {}

    const PersistedStorage& storage() const { return m_storage; }

private:
    State fromStorage(const std::optional<std::string>& text) {
        auto stored = m_storage.parseState(text);
        return loaded(stored ? overlayStored(m_defaults, *stored) : m_defaults);
    }

    PersistedStorage m_storage;
    State m_defaults;
    // The storage's external version when this store last read or wrote it.
    std::uint64_t m_seenVersion = 0;
};

} // namespace korrin::settings
