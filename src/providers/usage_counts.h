#pragma once
// Reads the token counts a service reports in its reply into the caller's RequestUsage, from the
// usage objects of the service's own form (the stream line reader hands over the ones of a
// stream, `invoke` the one of its reply). Nothing is ever added to a request for them.
//
// A count that is no whole number of at least 0, or that a usage object lacks where the service
// always sends it, is left out: that field stays as it was, and the request logs one line about
// the first such count. Internal to the providers folder.

#include "core/log.h"
#include "core/text.h"
#include "providers/chat_provider.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::providers {

// Where a usage object holds one of the two counts, and whether the service always sends it there
// (Anthropic's message_start, for example, counts the reply's tokens only later).
struct CountField {
    const char* key;
    bool always = true;
};

class UsageCounts {
public:
    // `target` may be null: then nothing is read. `service` names the service in the log line.
    UsageCounts(RequestUsage* target, std::string_view service) : m_target(target), m_service(service) {}

    bool wanted() const { return m_target != nullptr; }

    // Takes the counts of one usage object; a later object's count replaces an earlier one. A
    // missing or null object reports nothing; so does an object that names neither count (a
    // service that counts nothing, or counts only other things), and such objects are no fault.
    template <typename JsonValue>
    void read(const JsonValue* usage, CountField input, CountField output) {
        if (!m_target || !usage || usage->is_null()) return;
        if (!usage->is_object()) {
            note("it is " + quoted(*usage) + ", no object");
            return;
        }
        const JsonValue* inputCount = present(*usage, input.key);
        const JsonValue* outputCount = present(*usage, output.key);
        if (!inputCount && !outputCount) return;
        take(inputCount, input, m_target->inputTokens);
        take(outputCount, output, m_target->outputTokens);
    }

private:
    template <typename JsonValue>
    static const JsonValue* present(const JsonValue& usage, const char* key) {
        auto it = usage.find(key);
        return it == usage.end() || it->is_null() ? nullptr : &*it;
    }

    template <typename JsonValue>
    void take(const JsonValue* count, CountField field, std::optional<std::int64_t>& into) {
        if (!count) {
            if (field.always) note("\"" + std::string(field.key) + "\" is missing");
            return;
        }
        if (auto value = wholeCount(*count)) {
            into = *value;
            return;
        }
        note("\"" + std::string(field.key) + "\" is " + quoted(*count) + ", no whole number of at least 0");
    }

    // JSON has one kind of number: 12.0 counts as 12, 12.5 and -1 are no counts.
    template <typename JsonValue>
    static std::optional<std::int64_t> wholeCount(const JsonValue& count) {
        constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
        if (count.is_number_unsigned()) {
            const auto value = count.template get<std::uint64_t>();
            if (value <= static_cast<std::uint64_t>(kMax)) return static_cast<std::int64_t>(value);
            return std::nullopt;
        }
        if (count.is_number_integer()) {
            const auto value = count.template get<std::int64_t>();
            if (value >= 0) return value;
            return std::nullopt;
        }
        if (count.is_number_float()) {
            const double value = count.template get<double>();
            // 2^63 itself is out of range; every smaller whole double fits.
            if (value >= 0 && value < 0x1.0p63 && std::floor(value) == value) return static_cast<std::int64_t>(value);
        }
        return std::nullopt;
    }

    // The value as the service wrote it, cut short: a report is no place for a long text.
    template <typename JsonValue>
    static std::string quoted(const JsonValue& value) {
        constexpr std::size_t kShownUnits = 60;
        const std::string text = value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
        if (utf16Length(text) <= kShownUnits) return text;
        return utf16Prefix(text, kShownUnits) + "…";
    }

    // One line per request: a service that sends one bad count usually sends it in every event.
    void note(const std::string& what) {
        if (m_noted) return;
        m_noted = true;
        log::info("Providers",
                  std::string(m_service) + "'s usage report does not fit, so a token count stays unknown: " + what);
    }

    RequestUsage* m_target;
    std::string_view m_service;
    bool m_noted = false;
};

} // namespace korrin::providers
