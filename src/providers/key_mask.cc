/*
 * Gathers the secret values of a request once, when a KeyMask is built, and later replaces them in
 * texts such as service errors. The constructor takes them from the configured key and the key
 * headers and sorts them. apply and withoutKeyStartAtEnd then only read that list, and both rely
 * on add having let no empty value in.
 */
#include "providers/key_mask.h"

#include "core/text.h"

#include <algorithm>

namespace korrin::providers {

std::string maskApiKey(std::string_view key) {
    if (key.empty()) return "";
    // Show a short prefix only when the key is long enough that it gives nothing away.
    if (utf16Length(key) < 12) return "••••••••";
    // The number of dots is fixed, so the mask does not tell the key's length: "sk-abcdefghi" (12
    // characters) becomes "sk-a…••••".
    return utf16Prefix(key, 4) + "…••••";
}

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
    });
}

} // namespace

KeyMask::KeyMask(const HttpRequest& request, std::string_view configuredKey) {
    add(configuredKey);
    add(trim(configuredKey));
    for (const auto& [name, value] : request.headers) {
        if (sameLetters(name, "x-api-key") || sameLetters(name, "x-goog-api-key")) {
            add(trim(value));
        } else if (sameLetters(name, "authorization")) {
            std::string token = trim(value);
            // More than 7 characters means that something follows the scheme: "bearer sk-1" is
            // stored as "sk-1", while a value with another scheme is stored whole.
            if (token.size() > 7 && sameLetters(std::string_view(token).substr(0, 7), "bearer ")) token = trim(token.substr(7));
            add(token);
        }
    }
    // A key that holds another is replaced first, so the shorter one cannot break it apart.
    std::sort(m_keys.begin(), m_keys.end(), [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void KeyMask::add(std::string_view key) {
    // With an empty value the search in apply would never move on, and key.size() - 1 in
    // withoutKeyStartAtEnd would wrap around.
    if (key.empty()) return;
    for (const auto& known : m_keys)
        if (known.first == key) return;
    m_keys.emplace_back(std::string(key), maskApiKey(key));
}

std::string KeyMask::apply(std::string text) const {
    for (const auto& [key, mask] : m_keys) {
        if (text.find(key) == std::string::npos) continue;
        std::string out;
        out.reserve(text.size());
        std::size_t from = 0;
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, from)) {
            out.append(text, from, at - from);
            out += mask;
            from = at + key.size();
        }
        out.append(text, from);
        text = std::move(out);
    }
    return text;
}

std::string_view KeyMask::withoutKeyStartAtEnd(std::string_view text) const {
    for (const auto& [key, mask] : m_keys) {
        // Tries the longest start first and leaves the whole key to apply: with the key
        // "sk-abcdef", "error sk-ab" loses 5 characters.
        for (std::size_t length = std::min(key.size() - 1, text.size()); length > 0; --length) {
            if (text.ends_with(std::string_view(key).substr(0, length))) {
                text.remove_suffix(length);
                break;
            }
        }
    }
    return text;
}

} // namespace korrin::providers
