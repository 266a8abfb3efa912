// The settings added beside the settings table: a service and model per role, prices per model,
// a token budget per session and the comparison with a single answer.
#include "settings/settings_store.h"

#include "core/credential_store.h"
#include "core/error.h"
#include "core/json.h"
#include "core/kv_storage.h"
#include "settings/model_catalog.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

namespace korrin::settings {
namespace {

// Reads leniently: an unknown service such as Mistral does not throw here and stays in the record,
// which a row of the key check below relies on.
AppSettings lenient(const char* json) { return appSettingsFromJson(parseJson(json), ReadMode::Lenient); }
// Reads strictly, so a member that does not fit throws an error carrying the message for the user.
AppSettings strict(const char* json) { return appSettingsFromJson(parseJson(json), ReadMode::Strict); }

// Gives each test its own SQLite file in a temporary home. A test puts its JSON in place with
// store() before it builds a SettingsStore over the same storage, changes something through that
// store, and compares the exact text from storedText().
class AddedSettingsStore : public ::testing::Test {
protected:
    // Has to stand before storage, whose path is built from it. Members are destroyed in reverse
    // order, so the storage goes while the temporary home is still there.
    test::TempHome home;
    std::unique_ptr<SqliteKeyValueStorage> storage = SqliteKeyValueStorage::open(home.path() / "storage.sqlite3");
    MemoryCredentialStore credentials{CredentialStoreStatus::NoSecretService};

    // Gives an empty text when nothing is stored under the key, so a comparison fails plainly
    // instead of reading an empty optional.
    std::string storedText() { return storage->getItem("korrin-settings").value_or(""); }
    // Wraps the config in the envelope with state and version that the record is stored in. The
    // text is joined by hand and not written by a JSON library, so the tests decide every byte.
    void store(const std::string& config) {
        storage->setItem("korrin-settings", R"({"state":{"config":)" + config + R"(},"version":0})");
    }
};

TEST_F(AddedSettingsStore, ARecordWithoutTheAddedFieldsIsWrittenAsBefore) {
    const std::string config =
        R"({"activeProvider":"OpenAI","providerConfigs":{"OpenAI":{"apiKey":"","model":"gpt-4.1","temperature":0.7}},"scoreThreshold":90})";
    store(config);
    SettingsStore settings(storage.get(), credentials);
    // These four are tested for presence, not for their value: a stored false would also count as
    // present and fail here. comparesWithSingleAnswer() is what turns absence into false.
    EXPECT_FALSE(settings.config().roleModels || settings.config().modelPrices ||
                 settings.config().sessionTokenBudget || settings.config().compareWithSingleAnswer);
    EXPECT_FALSE(settings.config().comparesWithSingleAnswer());
    // The value equals the one already stored, so the save runs but has nothing to alter, and the
    // text must come back byte for byte.
    settings.updateConfig(parseJson(R"({"scoreThreshold":90})"));
    EXPECT_EQ(storedText(), R"({"state":{"config":)" + config + R"(},"version":0})");
    // A fresh installation that saves one field gains none of them either.
    AddedSettingsStore::store("{}");
    // A second store is needed, because the text under the key was replaced without the first one
    // taking part.
    SettingsStore fresh(storage.get(), credentials);
    fresh.updateConfig(parseJson(R"({"writeJournal":false})"));
    EXPECT_EQ(storedText(), R"({"state":{"config":{"writeJournal":false}},"version":0})");
}

TEST_F(AddedSettingsStore, TheAddedFieldsRoundTripByteForByte) {
    // Unknown and unreadable members inside them are kept too, where they stood or after the rest.
    const std::string config =
        R"({"scoreThreshold":90,)"
        R"("roleModels":{"constructor":{"service":"Claude","model":"claude-sonnet-4-6"},"devil":{"service":"OpenAI"},)"
        R"("teacher":{"model":"gemini-2.5-pro","note":"x"},"extraction":"kaputt","judge":{"service":"Gemini"}},)"
        R"("modelPrices":{"gpt-4o":{"input":2.5,"output":10},"mein-modell":{"input":0,"output":0.25},"alt":{"input":"drei","output":1}},)"
        R"("sessionTokenBudget":200000,"compareWithSingleAnswer":true})";
    // Besides good entries the record holds a role whose value is text, a name that is no role, an
    // unknown member inside a role and a price with text for a number.
    store(config);
    // Has to exist before the store is built, so that the warning about the unreadable price is
    // caught when the record is read.
    test::LogCapture capture;
    SettingsStore settings(storage.get(), credentials);
    const auto& record = settings.config();
    ASSERT_TRUE(record.roleModels && record.modelPrices);
    EXPECT_EQ(record.roleModels->find("constructor")->model, "claude-sonnet-4-6");
    EXPECT_EQ(record.roleModels->find("devil")->service, "OpenAI");
    // A role may name a service without a model; the missing half stays absent and is not filled
    // in.
    EXPECT_FALSE(record.roleModels->find("devil")->model);
    // The text given for extraction and the unknown role judge are both left out of the typed
    // roles, though their JSON is kept for writing.
    EXPECT_EQ(record.roleModels->find("extraction"), nullptr);
    EXPECT_EQ(record.roleModels->find("judge"), nullptr);
    // Three prices are stored and two can be used. The input of alt is the text drei, so its whole
    // entry drops out, its valid output of 1 included, while the input of 0 for mein-modell is a
    // proper price.
    EXPECT_EQ(record.modelPrices->entries().size(), 2u);
    EXPECT_EQ(*record.modelPrices->find("gpt-4o"), (ModelPrice{2.5, 10}));
    EXPECT_EQ(record.modelPrices->find("alt"), nullptr);
    EXPECT_TRUE(capture.contains("\"modelPrices.alt.input\" muss eine Zahl ab 0 sein", log::Level::Warning));
    EXPECT_EQ(record.sessionTokenBudget, 200000);
    EXPECT_TRUE(record.comparesWithSingleAnswer());

    // Saving one unrelated field writes the whole record again. This is the step at which the kept
    // members could get lost or change their place.
    settings.updateConfig(parseJson(R"({"scoreThreshold":90})"));
    EXPECT_EQ(storedText(), R"({"state":{"config":)" + config + R"(},"version":0})");
}

TEST_F(AddedSettingsStore, ABudgetBelowOneIsKeptAsStoredAndNoBudgetApplies) {
    store(R"({"sessionTokenBudget":0,"writeJournal":true})");
    SettingsStore settings(storage.get(), credentials);
    // A stored 0 reads as no budget, not as a budget that is already used up.
    EXPECT_FALSE(settings.config().sessionTokenBudget);
    // Changing another field forces the record to be written. The 0 that could not be used has to
    // survive this, and it moves behind writeJournal although it was stored in front of it.
    settings.updateConfig(parseJson(R"({"writeJournal":false})"));
    // It stands in its own place in the order of the fields.
    EXPECT_EQ(storedText(), R"({"state":{"config":{"writeJournal":false,"sessionTokenBudget":0}},"version":0})");
}

TEST_F(AddedSettingsStore, NullRemovesAnAddedFieldAndLeavesNothingInItsPlace) {
    store(R"({"roleModels":{"devil":{"service":"OpenAI"}},"sessionTokenBudget":5000,"compareWithSingleAnswer":true,"scoreThreshold":90})");
    SettingsStore settings(storage.get(), credentials);
    // For the added fields null is an order to remove. The two fields that the update does not
    // name must stay.
    settings.updateConfig(parseJson(R"({"roleModels":null,"sessionTokenBudget":null})"));
    EXPECT_FALSE(settings.config().roleModels);
    EXPECT_FALSE(settings.config().sessionTokenBudget);
    // Neither a null nor an empty object is left behind. The remaining two come out in the order
    // of the fields, with scoreThreshold first, although the stored text had them the other way
    // round.
    EXPECT_EQ(storedText(), R"({"state":{"config":{"scoreThreshold":90,"compareWithSingleAnswer":true}},"version":0})");
    // For the fields of the table null stays what it was: no change.
    settings.updateConfig(parseJson(R"({"scoreThreshold":null})"));
    EXPECT_EQ(settings.config().scoreThreshold, 90);
}

TEST(AddedSettings, StrictReadingRefusesWithAGermanMessage) {
    struct Case { const char* json; const char* message; };
    // Service names are matched with their case, so openai is refused just like Mistral. The
    // messages begin with the dotted path of the member, and those about a number end with the
    // refused value as JSON: "drei" keeps its quotes, -1 and true have none.
    const Case cases[] = {
        {R"({"roleModels":{"devil":{"service":"Mistral"}}})",
         "\"roleModels.devil.service\": „Mistral“ ist kein Dienst. Möglich sind: Claude, OpenAI, Gemini, OpenRouter, Ollama."},
        {R"({"roleModels":{"devil":{"service":"openai"}}})",
         "\"roleModels.devil.service\": „openai“ ist kein Dienst. Möglich sind: Claude, OpenAI, Gemini, OpenRouter, Ollama."},
        {R"({"roleModels":{"judge":{"service":"Claude"}}})",
         "\"roleModels.judge\" ist keine Rolle. Möglich sind: constructor, devil, teacher, extraction."},
        {R"({"roleModels":{"devil":"OpenAI"}})", "\"roleModels.devil\" muss ein Objekt sein"},
        {R"({"roleModels":{"devil":{"model":5}}})", "\"roleModels.devil.model\" muss ein Text sein"},
        {R"({"roleModels":{"devil":{"temperature":1}}})", "\"roleModels.devil.temperature\" ist keine Einstellung"},
        {R"({"roleModels":[]})", "\"roleModels\" muss ein Objekt sein"},
        {R"({"modelPrices":{"gpt-4o":{"input":"drei","output":15}}})",
         "\"modelPrices.gpt-4o.input\" muss eine Zahl ab 0 sein (USD je 1 Mio. Tokens), nicht \"drei\"."},
        {R"({"modelPrices":{"gpt-4o":{"input":3,"output":-1}}})",
         "\"modelPrices.gpt-4o.output\" muss eine Zahl ab 0 sein (USD je 1 Mio. Tokens), nicht -1."},
        {R"({"modelPrices":{"gpt-4o":{"input":3,"output":true}}})",
         "\"modelPrices.gpt-4o.output\" muss eine Zahl ab 0 sein (USD je 1 Mio. Tokens), nicht true."},
        {R"({"modelPrices":{"gpt-4o":{"input":3}}})",
         "\"modelPrices.gpt-4o.output\" fehlt; ein Preis braucht \"input\" und \"output\"."},
        {R"({"modelPrices":{"gpt-4o":{"input":3,"output":15,"currency":"EUR"}}})",
         "\"modelPrices.gpt-4o.currency\" gehört nicht zu einem Preis; ein Preis hat nur \"input\" und \"output\"."},
        {R"({"modelPrices":{"gpt-4o":3}})",
         "\"modelPrices.gpt-4o\" muss ein Objekt mit \"input\" und \"output\" sein (USD je 1 Mio. Tokens)."},
        {R"({"modelPrices":{"":{"input":1,"output":1}}})", "\"modelPrices\": ein Preis braucht einen Modellnamen."},
        {R"({"sessionTokenBudget":0})",
         "\"sessionTokenBudget\" muss eine ganze Zahl ab 1 sein (Tokens je Session), nicht 0."},
        {R"({"sessionTokenBudget":1500.5})",
         "\"sessionTokenBudget\" muss eine ganze Zahl ab 1 sein (Tokens je Session), nicht 1500.5."},
        {R"({"sessionTokenBudget":"viel"})",
         "\"sessionTokenBudget\" muss eine ganze Zahl ab 1 sein (Tokens je Session), nicht \"viel\"."},
        {R"({"compareWithSingleAnswer":"ja"})", "\"compareWithSingleAnswer\" muss true oder false sein"},
    };
    for (const auto& c : cases) EXPECT_KORRIN_ERROR(strict(c.json), c.message);

    // Takes values at the edge of what is allowed: a role object without members, an input price
    // of 0 and a budget of 1.
    auto accepted = strict(R"({"roleModels":{"constructor":{"service":"Ollama","model":"qwen2.5"},"teacher":{}},)"
                           R"("modelPrices":{"x":{"input":0,"output":2}},"sessionTokenBudget":1,"compareWithSingleAnswer":false})");
    EXPECT_EQ(accepted.roleModels->find("constructor")->service, "Ollama");
    // An empty object is enough for the role to have an entry, even though it names neither a
    // service nor a model.
    EXPECT_NE(accepted.roleModels->find("teacher"), nullptr);
    EXPECT_EQ(accepted.sessionTokenBudget, 1);
    EXPECT_FALSE(accepted.comparesWithSingleAnswer());
}

TEST(AddedSettings, TheKeyCheckCoversEveryServiceInUse) {
    // The services are those that at least one role uses, without repeats. withoutKey is the first
    // of them, in that order, that needs a key and has none; nullopt means that no key is lacking.
    struct Case {
        const char* record;
        std::vector<std::string> services;
        std::optional<std::string> withoutKey;
    };
    // A role without a service of its own falls back to the active one, which is Claude when none
    // is set. In the fourth row constructor does so and Claude leads; devil adds OpenAI and
    // extraction adds Gemini, which is listed last although the JSON names it first. OpenAI is
    // reported because it comes before Gemini, whose blank key counts as none. Mistral, though
    // unknown, counts as in use and as lacking a key.
    const Case cases[] = {
        {R"({})", {"Claude"}, "Claude"},
        {R"({"activeProvider":"Ollama"})", {"Ollama"}, std::nullopt},
        {R"({"providerConfigs":{"Claude":{"apiKey":"sk"}}})", {"Claude"}, std::nullopt},
        {R"({"providerConfigs":{"Claude":{"apiKey":"sk"},"Gemini":{"apiKey":" "}},)"
         R"("roleModels":{"extraction":{"service":"Gemini"},"devil":{"service":"OpenAI"},"teacher":{"service":"Claude"}}})",
         {"Claude", "OpenAI", "Gemini"},
         "OpenAI"},
        {R"({"activeProvider":"Ollama","providerConfigs":{"OpenAI":{"apiKey":"sk"}},)"
         R"("roleModels":{"constructor":{"service":"OpenAI"},"devil":{"service":"Ollama"},"teacher":{"model":"x"}}})",
         {"Ollama", "OpenAI"},
         std::nullopt},
        {R"({"providerConfigs":{"Claude":{"apiKey":"sk"}},"roleModels":{"teacher":{"service":"Mistral"}}})",
         {"Claude", "Mistral"},
         "Mistral"},
        // Every role on a service of its own: the active one needs no key.
        {R"({"providerConfigs":{"OpenAI":{"apiKey":"sk"}},"roleModels":{"constructor":{"service":"OpenAI"},)"
         R"("devil":{"service":"Ollama"},"teacher":{"service":"OpenAI"},"extraction":{"service":"Ollama"}}})",
         {"OpenAI", "Ollama"},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const auto settings = lenient(c.record);
        EXPECT_EQ(settings.servicesInUse(), c.services);
        EXPECT_EQ(settings.firstServiceWithoutKey(), c.withoutKey);
    }
    // An empty key and a missing entry both count as no key. Ollama has no entry here either but
    // passes, as it takes none.
    const auto keys = lenient(R"({"providerConfigs":{"OpenAI":{"apiKey":"sk"},"Gemini":{"apiKey":""}}})");
    EXPECT_TRUE(keys.serviceHasKey("OpenAI"));
    EXPECT_FALSE(keys.serviceHasKey("Gemini"));
    EXPECT_FALSE(keys.serviceHasKey("Claude"));
    EXPECT_TRUE(keys.serviceHasKey("Ollama"));
}

// A request is priced by the service it went to: the user's price first, a local Ollama costs
// nothing, a server of the user's own (a base URL) has no list price, else that service's catalog.
TEST(AddedSettings, PriceForTakesTheUsersPriceThenTheServicesOwn) {
    // A fragment without outer braces, so that rows can join it to other members. Its gpt-4.1
    // costs 1 and 2 where the list price is 2 and 8, so the result shows which of the two was
    // taken.
    const char* prices = R"("modelPrices":{"gpt-4.1":{"input":1,"output":2},"mein-modell":{"input":0.5,"output":0.75}})";
    struct Case {
        // Holds its own text, unlike the tables above, because some rows are joined at run time
        // and a pointer into such a temporary would dangle.
        std::string record;
        const char* model;
        // nullopt means that the price is unknown, which must not be confused with ModelPrice{0,
        // 0}, a request that costs nothing.
        std::optional<ModelPrice> price;
    };
    // The record {} stands for Claude as the active service, which is why it prices the Claude
    // model but not gpt-4.1. A model has to be named as its service names it: OpenRouter prices
    // anthropic/claude-haiku-4-5 but not the bare Claude name. In the last row the base URL is
    // only blanks and counts as none, so the list price of 0.4 and 1.6 applies.
    const Case cases[] = {
        {std::string("{") + prices + "}", "gpt-4.1", ModelPrice{1, 2}},
        {std::string("{") + prices + "}", "mein-modell", ModelPrice{0.5, 0.75}},
        {"{}", "claude-haiku-4-5-20251001", ModelPrice{1, 5}},
        {"{}", "unbekannt", std::nullopt},
        // Another service's list price is not this one's.
        {"{}", "gpt-4.1", std::nullopt},
        {R"({"activeProvider":"OpenAI"})", "gpt-4.1", ModelPrice{2, 8}},
        {R"({"activeProvider":"OpenRouter"})", "anthropic/claude-haiku-4-5", ModelPrice{1, 5}},
        {R"({"activeProvider":"OpenRouter"})", "claude-haiku-4-5-20251001", std::nullopt},
        // Ollama runs on the user's machine, whatever the model is called.
        {R"({"activeProvider":"Ollama"})", "claude-haiku-4-5-20251001", ModelPrice{0, 0}},
        {R"({"activeProvider":"Ollama"})", "qwen2.5:7b", ModelPrice{0, 0}},
        // A base URL of the user's: unpriced, not the public list price, unless the user set one.
        {R"({"activeProvider":"OpenAI","providerConfigs":{"OpenAI":{"baseUrl":"http://127.0.0.1:1234/v1"}}})", "gpt-4.1-mini",
         std::nullopt},
        {R"({"activeProvider":"OpenAI","providerConfigs":{"OpenAI":{"baseUrl":"http://127.0.0.1:1234/v1"}},)" + std::string(prices) + "}",
         "gpt-4.1", ModelPrice{1, 2}},
        {R"({"activeProvider":"OpenAI","providerConfigs":{"OpenAI":{"baseUrl":"  "}}})", "gpt-4.1-mini", ModelPrice{0.4, 1.6}},
    };
    for (const auto& c : cases) {
        // Record and model together name the row, since several rows share one of the two.
        SCOPED_TRACE(c.record + " " + c.model);
        EXPECT_EQ(lenient(c.record.c_str()).priceFor(c.model), c.price);
    }
}

TEST(ModelCatalogPrices, EveryCatalogModelHasAListPrice) {
    EXPECT_FALSE(kModelPricesAsOf.empty());
    // Walks the whole catalog, so a model added without a price fails here and not later as an
    // unpriced request.
    for (const auto& entry : modelCatalog())
        for (const auto& model : entry.models) {
            SCOPED_TRACE(model.id);
            // An ASSERT, because the lines below read through the optional.
            ASSERT_TRUE(model.price);
            EXPECT_GE(model.price->input, 0);
            // A check of plausibility that catches input and output entered the wrong way round.
            EXPECT_GE(model.price->output, model.price->input);
            // The lookup has to lead back to this very price. An id listed twice under one service
            // with different prices would fail for one of the two.
            EXPECT_EQ(catalogPriceFor(entry.provider, model.id), model.price);
        }
}

} // namespace
} // namespace korrin::settings
