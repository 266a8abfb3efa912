#include "settings/persisted_store.h"

#include "core/error.h"
#include "core/log.h"

namespace korrin::settings {

std::optional<std::string> PersistedStorage::readText() const {
    if (!m_storage) return std::nullopt;
    try {
        return m_storage->getItem(m_key);
    } catch (const Error& e) {
        log::warning("Storage", "Cannot read \"" + m_key + "\", using the defaults: " + e.message());
        return std::nullopt;
    }
}

std::optional<Json> PersistedStorage::parseState(const std::optional<std::string>& text) const {
    if (!text) return std::nullopt;
    auto parsed = tryParseJson(*text);
    if (!parsed) {
        log::warning("Storage", "Stored \"" + m_key + "\" is not valid JSON; using the defaults until the next change");
        return std::nullopt;
    }
    if (!parsed->is_object()) {
        log::warning("Storage", "Stored \"" + m_key + "\" is not an object; using the defaults until the next change");
        return std::nullopt;
    }
    if (parsed->contains("version") && (*parsed)["version"].is_number() && (*parsed)["version"].get<double>() != 0) {
        log::error("Storage", "Stored \"" + m_key + "\" has version " + jsonNumberText((*parsed)["version"]) +
                                  ", which cannot be migrated; using the defaults");
        return std::nullopt;
    }
    if (!parsed->contains("state") || (*parsed)["state"].is_null()) return std::nullopt;
    if (!(*parsed)["state"].is_object()) {
        log::warning("Storage", "Stored \"" + m_key + "\" has no usable state; using the defaults");
        return std::nullopt;
    }
    return (*parsed)["state"];
}

std::string PersistedStorage::envelopeText(const Json& state) {
    Json envelope = Json::object();
    envelope["state"] = state;
    envelope["version"] = 0;
    return toJsonLine(envelope);
}

void PersistedStorage::writeState(const Json& state) const {
    if (!m_storage) {
        log::warning("Storage", "Cannot update \"" + m_key + "\": the storage is unavailable; the change is kept in memory only");
        return;
    }
    m_storage->setItem(m_key, envelopeText(state));
}

} // namespace korrin::settings
