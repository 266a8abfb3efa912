// The table of services: every row is found by its name, has its catalog and default settings,
// stands in the messages that list the services, and the settings page's key placeholders agree.
#include "settings/app_settings.h"
#include "settings/model_catalog.h"
#include "settings/services.h"
#include "settings/settings_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace korrin::settings {
namespace {

TEST(Services, EveryRowIsFoundByItsNameAndOnlyThere) {
    std::set<std::string_view> seen;
    // Both arrays are read with one index below, so their lengths have to agree before the loop
    // starts.
    ASSERT_EQ(std::size(kProviderNames), std::size(kServices));
    for (std::size_t i = 0; i < std::size(kServices); ++i) {
        const Service& service = kServices[i];
        SCOPED_TRACE(service.name);
        // insert reports false for a name that is already in the set, so a second row with the
        // same name fails here.
        EXPECT_TRUE(seen.insert(service.name).second);
        // Compares addresses, not contents: the lookup has to return the row of the table itself.
        EXPECT_EQ(findService(service.name), &service);
        EXPECT_EQ(kProviderNames[i], service.name);
        EXPECT_TRUE(isProviderName(service.name));
        EXPECT_EQ(apiKeyEnvironmentVariable(service.name), service.keyVariable);
        // A service that takes a key shows how its keys begin.
        EXPECT_EQ(service.takesKey(), !service.keyPlaceholder.empty());
    }
    // An unknown name, a known one in the wrong case and an empty one must all miss, and the key
    // variable is then empty instead of an error.
    for (std::string_view other : {"Mistral", "claude", ""}) {
        EXPECT_EQ(findService(other), nullptr) << other;
        EXPECT_FALSE(isProviderName(other)) << other;
        EXPECT_EQ(apiKeyEnvironmentVariable(other), "") << other;
    }
}

TEST(Services, EveryRowHasItsCatalogAndDefaultEntry) {
    // The catalog is read with the table's index below, so a difference in length has to stop the
    // test before an index runs past the end.
    ASSERT_EQ(modelCatalog().size(), std::size(kServices));
    const auto& defaults = *AppSettings::defaults().providerConfigs;
    ASSERT_EQ(defaults.entries().size(), std::size(kServices));
    for (std::size_t i = 0; i < std::size(kServices); ++i) {
        const Service& service = kServices[i];
        SCOPED_TRACE(service.name);
        const auto& entry = modelCatalog()[i];
        EXPECT_EQ(entry.provider, service.name);
        EXPECT_EQ(modelCatalogFor(service.name), &entry);
        EXPECT_FALSE(entry.overviewUrl.empty());
        ASSERT_EQ(entry.models.size(), service.models.size());
        EXPECT_NE(catalogPriceFor(service.name, service.defaultModel), std::nullopt)
            << "the default model is one of the suggested";
        EXPECT_EQ(defaults.entries()[i].first, service.name);
        EXPECT_EQ(defaults.entries()[i].second.model, std::string(service.defaultModel));
    }
}

TEST(Services, TheRefusalListsEveryServiceInTableOrder) {
    const std::string message = notAProviderMessage("Mistral");
    // Each search starts behind the last name found, so a name that stands too early is not found
    // and the check covers the order as well as the presence.
    std::size_t from = 0;
    for (const auto& service : kServices) {
        const auto at = message.find(service.name, from);
        ASSERT_NE(at, std::string::npos) << service.name << " in " << message;
        from = at + service.name.size();
    }
}

TEST(Services, NamesAreListedTheGermanWay) {
    struct Case { std::vector<std::string_view> names; std::string expected; };
    // The last name is joined with oder and no comma before it, so two names have no comma at all.
    const Case cases[] = {
        {{}, ""},
        {{"Claude"}, "Claude"},
        {{"Claude", "Ollama"}, "Claude oder Ollama"},
        {{"Claude", "OpenAI", "Gemini"}, "Claude, OpenAI oder Gemini"},
    };
    for (const auto& c : cases) EXPECT_EQ(namesOrListed(c.names), c.expected);
}

// The page's keyPlaceholders (ui/settings/texts.ts) as name and text, in the order written.
std::vector<std::pair<std::string, std::string>> pageKeyPlaceholders() {
    // Reads the page's source through KORRIN_UI_DIR, a path fixed when the test is built. If the
    // file cannot be opened, the text stays empty and the function returns an empty list.
    std::ifstream file(KORRIN_UI_DIR "/settings/texts.ts");
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    // Skips a type annotation before the equals sign and takes the body up to the first closing
    // brace, so a brace inside a placeholder would cut the list short.
    const std::regex block(R"(export const keyPlaceholders[^=]*=\s*\{([^}]*)\})");
    std::smatch match;
    if (!std::regex_search(source, match, block)) return {};
    // Kept in a string of its own, since the regex iterators below refer to it until the loop
    // ends.
    const std::string body = match[1];
    std::vector<std::pair<std::string, std::string>> entries;
    // Expects a bare name and a text in double quotes. An entry written with a quoted name or
    // single quotes is passed over and shows up as a wrong count in the test below.
    const std::regex entry(R"re((\w+):\s*"([^"]*)")re");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it)
        entries.emplace_back((*it)[1], (*it)[2]);
    return entries;
}

TEST(ServicesPage, KeyPlaceholdersAreTheTables) {
    const auto page = pageKeyPlaceholders();
    // Also catches the empty list that stands for an unreadable file or a renamed constant.
    ASSERT_EQ(page.size(), std::size(kServices)) << "one placeholder per service in ui/settings/texts.ts";
    for (std::size_t i = 0; i < page.size(); ++i) {
        const Service& service = kServices[i];
        // Compared by position, so the page has to keep the order of the table too.
        EXPECT_EQ(page[i].first, service.name);
        // A service without a key has the page's own German words there instead.
        if (service.takesKey()) EXPECT_EQ(page[i].second, service.keyPlaceholder) << service.name;
        else EXPECT_FALSE(page[i].second.empty()) << service.name;
    }
}

} // namespace
} // namespace korrin::settings
