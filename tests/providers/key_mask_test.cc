// Key masking: the mask's form, which values of a request count as its keys, and a cut text that
// ends in the first letters of a key.
#include "providers/key_mask.h"

#include <gtest/gtest.h>

namespace korrin::providers {
namespace {

TEST(MaskApiKey, ShowsAShortPrefixOnlyOfALongKey) {
    struct Case {
        std::string key;
        std::string mask;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"kurz", "••••••••"},
        {"elf-zeichen", "••••••••"},
        {"sk-ant-api03-abcdef", "sk-a…••••"},
        // Counted in UTF-16 units: the emoji is two of them, and the cut keeps whole characters.
        {"\xF0\x9F\x94\x91" "ab-0123456789", "\xF0\x9F\x94\x91" "ab…••••"},
    };
    for (const auto& c : cases) EXPECT_EQ(maskApiKey(c.key), c.mask) << c.key;
}

HttpRequest requestWith(std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest request;
    request.headers = std::move(headers);
    return request;
}

TEST(KeyMask, MasksTheConfiguredKeyAndTheKeysOfTheHeaders) {
    struct Case {
        const char* name;
        HttpRequest request;
        std::string configuredKey;
        std::string text;
        std::string masked;
    };
    const std::string key = "sk-0123456789abcdef";
    const std::string mask = "sk-0…••••";
    const std::vector<Case> cases = {
        {"the configured key, every time it occurs", requestWith({}), key, key + " / " + key, mask + " / " + mask},
        {"as stored and as sent: the client trims header values", requestWith({{"x-api-key", key}}), "  " + key + "\n",
         "[" + key + "] [  " + key + "\n]", "[" + mask + "] [" + maskApiKey("  " + key + "\n") + "]"},
        {"the token of a bearer header", requestWith({{"Authorization", "Bearer " + key}}), "", "token " + key,
         "token " + mask},
        {"the bearer word in any case", requestWith({{"authorization", "bearer " + key}}), "", key, mask},
        {"Gemini's key header", requestWith({{"X-Goog-Api-Key", key}}), "", "?key=" + key, "?key=" + mask},
        {"other headers are no keys", requestWith({{"content-type", "application/json"}}), "", "application/json",
         "application/json"},
        {"without a key nothing changes", requestWith({}), "", "nichts", "nichts"},
        {"a key that holds another is masked whole", requestWith({{"x-api-key", "abcdefghijklmn"}}), "abcdefghijklmnopqrst",
         "abcdefghijklmnopqrst abcdefghijklmn", "abcd…•••• abcd…••••"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyMask(c.request, c.configuredKey).apply(c.text), c.masked);
    }
}

TEST(KeyMask, ACutTextLosesTheFirstLettersOfAKeyAtItsEnd) {
    const KeyMask keys(requestWith({}), "sk-0123456789abcdef");
    EXPECT_EQ(keys.withoutKeyStartAtEnd("Fehler: sk-0123"), "Fehler: ");
    EXPECT_EQ(keys.withoutKeyStartAtEnd("Fehler: s"), "Fehler: ");
    EXPECT_EQ(keys.withoutKeyStartAtEnd("Fehler: sk-0123456789abcde"), "Fehler: ");
    // A whole key is the mask's business; text that begins no key stays.
    EXPECT_EQ(keys.withoutKeyStartAtEnd("Fehler: sk-0123456789abcdef"), "Fehler: sk-0123456789abcdef");
    EXPECT_EQ(keys.withoutKeyStartAtEnd("Fehler: sk-1"), "Fehler: sk-1");
    EXPECT_EQ(keys.withoutKeyStartAtEnd(""), "");
}

} // namespace
} // namespace korrin::providers
