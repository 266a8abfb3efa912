/*
 * Checks how a list of settings changes, each a path and a value, is read from JSON and applied to
 * a stored record. The list goes through settingsChangesFromJson, which refuses a wrong shape, and
 * then through applyChanges, which refuses an unknown member or a value that does not fit and
 * otherwise returns the changed record. The first test compares whole records, the other two
 * compare messages.
 */
#include "settings/settings_change.h"

#include "core/error.h"
#include "core/json.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::settings {
namespace {

// Builds the changes through the real reader and not by hand, so the rows below have the form in
// which a list of changes arrives as JSON.
std::vector<SettingsChange> changes(const char* json) { return settingsChangesFromJson(parseJson(json)); }

// A record as stored (read leniently), the changes, and the whole record afterwards: every member
// that no change names must come out as it went in.
TEST(SettingsChange, AChangeReplacesOnlyItsMemberAndKeepsEveryOther) {
    struct Case {
        const char* name;
        const char* record;
        // A null value removes the member here, scoreThreshold included, whereas a null passed to
        // the store's updateConfig leaves that field as it is.
        const char* changes;
        const char* expected;
    };
    // Unknown members are kept but move behind the known ones: organization stood before maxTokens
    // and comes out after it. An entry given whole replaces the old one, so extra is gone, yet the
    // apiKey it leaves out is carried over. A blank Ollama host works like null. When the last
    // role goes, roleModels disappears and does not stay as an empty object.
    const Case cases[] = {
        {"one member of one entry",
         R"({"providerConfigs":{"Claude":{"apiKey":"sk-1","model":"c","baseUrl":"http://a"},"OpenAI":{"model":"o","maxTokens":4096,"baseUrl":"http://b"}}})",
         R"([{"path":["providerConfigs","OpenAI","maxTokens"],"value":2222}])",
         R"({"providerConfigs":{"Claude":{"apiKey":"sk-1","model":"c","baseUrl":"http://a"},"OpenAI":{"model":"o","maxTokens":2222,"baseUrl":"http://b"}}})"},
        {"unknown and unreadable members of the entry and the record stay",
         R"({"providerConfigs":{"OpenAI":{"model":"o","organization":"org-1","maxTokens":"viel"}},"futureOption":{"a":1}})",
         R"([{"path":["providerConfigs","OpenAI","model"],"value":"gpt-4.1"}])",
         R"({"providerConfigs":{"OpenAI":{"model":"gpt-4.1","maxTokens":"viel","organization":"org-1"}},"futureOption":{"a":1}})"},
        {"null removes a member",
         R"({"providerConfigs":{"OpenAI":{"model":"o","baseUrl":"http://b"}},"scoreThreshold":90})",
         R"([{"path":["providerConfigs","OpenAI","baseUrl"],"value":null},{"path":["scoreThreshold"],"value":null}])",
         R"({"providerConfigs":{"OpenAI":{"model":"o"}}})"},
        {"an emptied Ollama host removes the member",
         R"({"ollamaConfig":{"host":"gpu-box","port":11500}})",
         R"([{"path":["ollamaConfig","host"],"value":" "}])",
         R"({"ollamaConfig":{"port":11500}})"},
        {"a member of a missing entry creates the entry",
         R"({"providerConfigs":{"Claude":{"model":"c"}}})",
         R"([{"path":["providerConfigs","Gemini","model"],"value":"gemini-2.5-pro"}])",
         R"({"providerConfigs":{"Claude":{"model":"c"},"Gemini":{"model":"gemini-2.5-pro"}}})"},
        {"an entry given whole without a key keeps the key",
         R"({"providerConfigs":{"Claude":{"apiKey":"sk-1","model":"c","extra":true}}})",
         R"([{"path":["providerConfigs","Claude"],"value":{"model":"d"}}])",
         R"({"providerConfigs":{"Claude":{"apiKey":"sk-1","model":"d"}}})"},
        {"an integer written as a float is stored as an integer",
         R"({"innerLoopMaxRounds":8})",
         R"([{"path":["innerLoopMaxRounds"],"value":12.0}])",
         R"({"innerLoopMaxRounds":12})"},
        {"the last role removed removes the roles; a price changes whole",
         R"({"roleModels":{"teacher":{"service":"OpenAI"}},"modelPrices":{"o3":{"input":2,"output":8}}})",
         R"([{"path":["roleModels","teacher"],"value":null},{"path":["modelPrices","o3"],"value":{"input":1,"output":4}}])",
         R"({"modelPrices":{"o3":{"input":1,"output":4}}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read leniently because rows hold members that strict reading would refuse, such as the
        // text viel for maxTokens.
        const auto record = appSettingsFromJson(parseJson(c.record), ReadMode::Lenient);
        // ApiKeys::Include is needed to see that the key sk-1 was kept. The expected text is
        // parsed and written again, so both sides go through the same writer and spacing cannot
        // make them differ.
        EXPECT_EQ(toJsonLine(toJson(applyChanges(record, changes(c.changes)), ApiKeys::Include)), toJsonLine(parseJson(c.expected)));
    }
}

TEST(SettingsChange, AValueThatDoesNotFitIsRefusedNamingItsMember) {
    // The stored port is a valid one, so a refusal below comes from the change and not from the
    // record.
    const auto record = appSettingsFromJson(parseJson(R"({"ollamaConfig":{"port":11434}})"), ReadMode::Lenient);
    struct Case {
        const char* changes;
        const char* message;
    };
    // The port is bounded on both sides, so 0 and 70000 both fall outside 1 to 65535. An unknown
    // member is refused even when its value is null, so there is no silent removal of theme. A
    // price may be addressed by one of its parts, but the result has to be whole: o3 has no entry
    // yet, so setting its input alone leaves the output missing.
    const Case cases[] = {
        {R"([{"path":["ollamaConfig","port"],"value":0}])",
         "\"ollamaConfig.port\" muss eine ganze Zahl von 1 bis 65535 sein (der Port des Ollama-Servers), nicht 0."},
        {R"([{"path":["ollamaConfig","port"],"value":70000}])",
         "\"ollamaConfig.port\" muss eine ganze Zahl von 1 bis 65535 sein (der Port des Ollama-Servers), nicht 70000."},
        {R"([{"path":["providerConfigs","OpenAI","maxTokens"],"value":"viel"}])",
         "\"providerConfigs.OpenAI.maxTokens\" muss eine ganze Zahl sein"},
        {R"([{"path":["providerConfigs","OpenAI","keySet"],"value":true}])", "\"providerConfigs.OpenAI.keySet\" ist keine Einstellung"},
        {R"([{"path":["providerConfigs","Mistral","model"],"value":"m"}])",
         "\"providerConfigs.Mistral\" ist kein Dienst (Claude, OpenAI, Gemini, OpenRouter oder Ollama)"},
        {R"([{"path":["theme"],"value":null}])", "\"theme\" ist keine Einstellung"},
        {R"([{"path":["modelPrices","o3","input"],"value":3}])",
         "\"modelPrices.o3.output\" fehlt; ein Preis braucht \"input\" und \"output\"."},
    };
    for (const auto& c : cases) EXPECT_KORRIN_ERROR(applyChanges(record, changes(c.changes)), c.message);
}

TEST(SettingsChange, AListOfChangesIsReadStrictly) {
    struct Case {
        const char* json;
        const char* message;
    };
    // The messages count from 0, so changes[0] is the first change. A path must be a list of at
    // least one name with nothing but text in it, which is why a bare text, an empty list and a
    // list containing the number 1 share one message. A missing value is refused and not taken for
    // null, since null would remove the field.
    const Case cases[] = {
        {R"({"path":["scoreThreshold"],"value":90})", "\"changes\" muss eine Liste sein"},
        {R"([["scoreThreshold",90]])", "\"changes[0]\" muss ein Objekt mit \"path\" und \"value\" sein"},
        {R"([{"path":"scoreThreshold","value":90}])", "\"changes[0].path\" muss eine nicht leere Liste von Feldnamen sein"},
        {R"([{"path":[],"value":90}])", "\"changes[0].path\" muss eine nicht leere Liste von Feldnamen sein"},
        {R"([{"path":["ollamaConfig",1],"value":90}])", "\"changes[0].path\" muss eine nicht leere Liste von Feldnamen sein"},
        {R"([{"path":["scoreThreshold"]}])", "\"changes[0].value\" fehlt (null entfernt das Feld)"},
        {R"([{"path":["scoreThreshold"],"value":90,"op":"set"}])", "\"changes[0].op\" gehört nicht zu einer Änderung"},
    };
    // Calls the reader alone: the shape of the list is judged before any record comes into play.
    for (const auto& c : cases) EXPECT_KORRIN_ERROR(settingsChangesFromJson(parseJson(c.json)), c.message);
}

} // namespace
} // namespace korrin::settings
