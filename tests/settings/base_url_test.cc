/*
 * Checks the rules for a service's base URL: which texts are refused, when a plain http address
 * earns a warning about the API key, and where a refusal takes hold. The first two tests call the
 * rule functions directly; the last goes through applyChanges and appSettingsFromJson, where
 * strict reading refuses a bad URL and lenient reading keeps it.
 */
#include "settings/base_url.h"

#include "core/error.h"
#include "settings/settings_change.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::settings {
namespace {

// The dotted path that a refusal quotes at its start, so the user can tell which field is meant.
constexpr const char* kMember = "providerConfigs.OpenAI.baseUrl";

TEST(BaseUrl, RefusesWhiteSpaceOtherSchemesAndAMissingHost) {
    const std::string space = "sie darf keine Leerzeichen oder Zeilenumbrüche enthalten.";
    const std::string scheme = "sie muss mit http:// oder https:// beginnen.";
    // Each URL is paired with the reason that ends its refusal, and an empty reason means the URL
    // is accepted. An empty URL is accepted too. White space counts at either end and inside, and
    // includes the no-break space U+00A0.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"http://127.0.0.1:8080/v1", ""},
        {"HTTPS://api.example.com/", ""},
        {"http://[::1]:11434", ""},
        {" http://127.0.0.1:8080", space},
        {"http://127.0.0.1:8080/v1\n", space},
        {"http://host /v1", space},
        {"http://host\u00A0/v1", space},
        {"ftp://files.example.com", scheme},
        {"127.0.0.1:8080/v1", scheme},
        {"http://", "nach http:// oder https:// fehlt der Rechnername."},
    };
    for (const auto& [url, why] : cases) {
        const auto refusal = baseUrlRefusal(kMember, url);
        // The refusal in the failure text is read only when the expectation fails, which is when
        // there is one to read.
        if (why.empty()) EXPECT_FALSE(refusal) << url << ": " << *refusal;
        else EXPECT_EQ(refusal.value_or(""), "\"" + std::string(kMember) + "\": „" + url + "“ ist keine gültige Basis-URL – " + why);
    }
}

TEST(BaseUrl, WarnsOnlyOfAKeyOverPlainHttpToAnotherMachine) {
    struct Case {
        std::string url;
        bool hasKey;
        bool warns;
    };
    const Case cases[] = {
        {"http://192.168.1.20:8080/v1", true, true},   {"http://gpu-box/v1", true, true},
        {"http://user@gpu-box:80", true, true},        {"http://192.168.1.20:8080/v1", false, false},
        {"https://gpu-box/v1", true, false},           {"http://127.0.0.1:8080/v1", true, false},
        {"http://127.8.9.10/v1", true, false},         {"http://localhost:1234", true, false},
        {"http://LOCALHOST./v1", true, false},         {"http://[::1]:8080", true, false},
        {"http://[::2]:8080", true, true},             {"http://128.0.0.1", true, true},
    };
    for (const auto& c : cases) {
        const auto warning = plainHttpKeyWarning("OpenAI", c.url, c.hasKey);
        EXPECT_EQ(warning.has_value(), c.warns) << c.url;
    }
    // The message names the host alone: the port 8080 and the path /v1 are left off.
    EXPECT_EQ(plainHttpKeyWarning("OpenAI", "http://gpu-box:8080/v1", true).value_or(""),
              "Achtung: Der API-Key für OpenAI geht hier unverschlüsselt (http://) an „gpu-box“, einen anderen Rechner. "
              "Nutze https:// – http:// ist nur für einen Server auf diesem Rechner gedacht (localhost, 127.0.0.1, ::1).");
}

TEST(BaseUrl, ChangesOfTheSettingsRefuseItAndKeepTheRecord) {
    const AppSettings record = AppSettings::defaults();
    EXPECT_KORRIN_ERROR(applyChanges(record, {SettingsChange{{"providerConfigs", "OpenAI", "baseUrl"}, "ftp://x"}}),
                        "\"providerConfigs.OpenAI.baseUrl\": „ftp://x“ ist keine gültige Basis-URL – sie muss mit http:// "
                        "oder https:// beginnen.");
    // A whole record from a page is read by the same rule.
    EXPECT_THROW(appSettingsFromJson(parseJson(R"({"providerConfigs":{"Claude":{"baseUrl":"http://a b"}}})"), ReadMode::Strict),
                 Error);
    // What is stored is read as it is, so a record kept from before still loads.
    const auto stored = appSettingsFromJson(parseJson(R"({"providerConfigs":{"Claude":{"baseUrl":"ftp://x"}}})"), ReadMode::Lenient);
    EXPECT_EQ(stored.providerConfigs->find("Claude")->baseUrl.value_or(""), "ftp://x");
}

} // namespace
} // namespace korrin::settings
