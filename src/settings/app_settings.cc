/*
 * Turns settings records into JSON and back, lays one record over another, and answers questions
 * about defaults, API keys, services in use and prices. A visit function hands each field's JSON
 * name and member pointer to a callback; readRecord, writeRecord and overlay are such walks, and
 * the field's type picks the readValue or writeValue overload, which may start a nested walk.
 * Strict reading throws Error at the first refusal. Lenient reading warns about a record member of
 * the wrong type and puts it in the record's extra, from where writeRecord gives it back. An empty
 * optional means "not given", so defaults stay out of the stored form.
 */
#include "settings/app_settings.h"

#include "core/core_texts.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "settings/base_url.h"
#include "settings/settings_texts.h"

#include <algorithm>
#include <cmath>

namespace korrin::settings {
namespace {

// Each record names its fields once here; reading, writing and overlaying walk these lists.
template <typename Visit>
void visitFields(Visit&& visit) {
    // The string is the JSON key and the pointer picks the field. A new setting needs its line
    // here and, if its type is new, a readValue and a writeValue overload for that type.
    visit("activeProvider", &AppSettings::activeProvider);
    visit("providerConfigs", &AppSettings::providerConfigs);
    visit("ollamaConfig", &AppSettings::ollamaConfig);
    visit("agentModel", &AppSettings::agentModel);
    visit("teacherModel", &AppSettings::teacherModel);
    visit("innerLoopMaxRounds", &AppSettings::innerLoopMaxRounds);
    visit("devilMinRounds", &AppSettings::devilMinRounds);
    visit("outerLoopMaxCycles", &AppSettings::outerLoopMaxCycles);
    visit("scoreThreshold", &AppSettings::scoreThreshold);
    visit("similarityThreshold", &AppSettings::similarityThreshold);
    visit("entropyThreshold", &AppSettings::entropyThreshold);
    visit("sessionMode", &AppSettings::sessionMode);
    visit("outputPath", &AppSettings::outputPath);
    visit("writeJournal", &AppSettings::writeJournal);
    visit("openRouterReferer", &AppSettings::openRouterReferer);
    // This field and the added ones below it are also named in kRemovableFields. A name missing
    // there would have its null taken as absent, and overlay would then keep the old value.
    visit("roleModels", &AppSettings::roleModels);
    visit("modelPrices", &AppSettings::modelPrices);
    visit("sessionTokenBudget", &AppSettings::sessionTokenBudget);
    visit("compareWithSingleAnswer", &AppSettings::compareWithSingleAnswer);
    visit("teamStore", &AppSettings::teamStore);
}

// The fields added beside the settings table. A null given for one of them removes it (the
// others take null as absent), so that the panel and `config set` can go back to none.
constexpr std::string_view kRemovableFields[] = {"roleModels", "modelPrices", "sessionTokenBudget",
                                                 "compareWithSingleAnswer", "teamStore"};

// overlay asks this to tell a null that stands for a removal from a null under some other name,
// which it keeps.
bool isRemovableField(std::string_view name) {
    return std::find(std::begin(kRemovableFields), std::end(kRemovableFields), name) != std::end(kRemovableFields);
}

// Callers wrap this in a generic lambda, because the name of a function template cannot itself be
// passed where the argument's type is deduced.
template <typename Visit>
void visitRoleFields(Visit&& visit) {
    visit("service", &RoleModel::service);
    visit("model", &RoleModel::model);
}

// In strict mode a role must pass isRoleName and also be found in this list, so a role added to
// just one of the two is still refused. RoleModels::find spells the names a third time.
template <typename Visit>
void visitRoleModelsFields(Visit&& visit) {
    visit("constructor", &RoleModels::constructor);
    visit("devil", &RoleModels::devil);
    visit("teacher", &RoleModels::teacher);
    visit("extraction", &RoleModels::extraction);
}

// "Claude, OpenAI, …" for the messages that list the allowed names.
template <typename Names>
std::string listed(const Names& names) {
    // The separator goes in front of each name once the text holds something, so two names "A" and
    // "B" give "A, B" with no comma at either end.
    std::string text;
    for (std::string_view name : names) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

// toJson compares with the literal "apiKey" to blank the key, so that name has to change in both
// places together.
template <typename Visit>
void visitProviderFields(Visit&& visit) {
    visit("apiKey", &ProviderConfig::apiKey);
    visit("model", &ProviderConfig::model);
    visit("maxTokens", &ProviderConfig::maxTokens);
    visit("temperature", &ProviderConfig::temperature);
    visit("baseUrl", &ProviderConfig::baseUrl);
}

// ollamaConfigFromJson sets refused values aside under "host" and "port". The names there must
// match these, or writeRecord would not put the values back in their places.
template <typename Visit>
void visitOllamaFields(Visit&& visit) {
    visit("host", &OllamaConfig::host);
    visit("port", &OllamaConfig::port);
    visit("model", &OllamaConfig::model);
    visit("maxTokens", &OllamaConfig::maxTokens);
    visit("temperature", &OllamaConfig::temperature);
}

// Blanking in writeValue erases "password" from extra by this same name.
template <typename Visit>
void visitTeamStoreFields(Visit&& visit) {
    visit("url", &TeamStoreConfig::url);
    visit("displayName", &TeamStoreConfig::displayName);
    visit("share", &TeamStoreConfig::share);
    visit("useTeamKnowledge", &TeamStoreConfig::useTeamKnowledge);
    visit("password", &TeamStoreConfig::password);
}

// Reading one member into its typed field. Gives false when the JSON value has another type.
bool readValue(const Json& json, std::optional<std::string>& out, ReadMode, const std::string&) {
    // A plain value can fail in one way, by its type, so mode and path go unused: the caller
    // decides between throwing and keeping the value aside. On false, out is untouched.
    if (!json.is_string()) return false;
    out = json.get<std::string>();
    return true;
}

bool readValue(const Json& json, std::optional<bool>& out, ReadMode, const std::string&) {
    if (!json.is_boolean()) return false;
    out = json.get<bool>();
    return true;
}

// Whole numbers count too, so a stored 85 fills a double field as 85.0; a number written as text
// does not.
bool readValue(const Json& json, std::optional<double>& out, ReadMode, const std::string&) {
    if (!json.is_number()) return false;
    out = json.get<double>();
    return true;
}

// Whole numbers are accepted in both JSON spellings, 4096 and 4096.0; 8.5 is refused rather than
// rounded.
bool readValue(const Json& json, std::optional<std::int64_t>& out, ReadMode, const std::string&) {
    if (json.is_number_integer()) {
        // is_number_integer also holds for unsigned values. One above INT64_MAX, such as
        // 9223372036854775808, would turn negative in the conversion below, so it is refused
        // first.
        if (json.is_number_unsigned() && json.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
        out = json.get<std::int64_t>();
        return true;
    }
    // The bound is 2^53. Below it a double holds whole numbers exactly, while 2^53 itself may
    // already be the rounded form of 2^53 + 1. The bound also keeps the cast within the range of
    // int64.
    if (json.is_number_float()) {
        double value = json.get<double>();
        if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.007199254740992e15) {
            out = static_cast<std::int64_t>(value);
            return true;
        }
    }
    return false;
}

// The name is checked before the null, so strict mode refuses an unknown provider even when its
// value is null. Lenient mode keeps an unknown name as long as its value is an object.
bool readValue(const Json& json, std::optional<ProviderConfigs>& out, ReadMode mode, const std::string& path) {
    if (!json.is_object()) return false;
    ProviderConfigs configs;
    for (auto it = json.begin(); it != json.end(); ++it) {
        // The path grows with the nesting so that a refusal names the exact place:
        // "providerConfigs" becomes "providerConfigs.Claude" here, and readRecord makes
        // "providerConfigs.Claude.maxTokens" of it.
        const auto memberPath = path + "." + it.key();
        if (mode == ReadMode::Strict && !isProviderName(it.key()))
            throw Error(notAProviderMessage(memberPath));
        if (mode == ReadMode::Strict && it.value().is_null()) continue; // null counts as absent
        if (!it.value().is_object()) {
            if (mode == ReadMode::Strict) throw Error(mustBeMessage(memberPath, kKindObject));
            log::warning("Settings", "Ignoring \"" + memberPath + "\": not an object");
            continue;
        }
        configs.set(it.key(), providerConfigFromJson(it.value(), mode, memberPath));
    }
    // Assigned after the loop, so a throw on a later entry leaves out as it was.
    out = std::move(configs);
    return true;
}

// Goes through ollamaConfigFromJson rather than readRecord directly, so that a nested record gets
// the same host and port checks as one read alone.
bool readValue(const Json& json, std::optional<OllamaConfig>& out, ReadMode mode, const std::string& path) {
    if (!json.is_object()) return false;
    out = ollamaConfigFromJson(json, mode, path);
    return true;
}

bool readValue(const Json& json, std::optional<TeamStoreConfig>& out, ReadMode mode, const std::string& path) {
    if (!json.is_object()) return false;
    out = teamStoreConfigFromJson(json, mode, path);
    return true;
}

// Declared ahead because the role overloads below call it while its body calls readValue. The body
// must stay behind the last readValue overload: these sit in an unnamed namespace, so the template
// finds just those declared before its body.
template <typename Record, typename VisitFields>
Record readRecord(const Json& json, ReadMode mode, const std::string& path, VisitFields visitFields);

bool readValue(const Json& json, std::optional<RoleModel>& out, ReadMode mode, const std::string& path) {
    if (!json.is_object()) return false;
    auto role = readRecord<RoleModel>(json, mode, path, [](auto visit) { visitRoleFields(visit); });
    // An entry without a service passes: it may name a model alone, and servicesInUse then counts
    // the role towards the active service.
    if (role.service && !isProviderName(*role.service)) {
        const auto message = "\"" + path + ".service\": „" + *role.service + "“ ist kein Dienst. Möglich sind: " +
                             listed(kProviderNames) + ".";
        if (mode == ReadMode::Strict) throw Error(message);
        // Kept as it is: the key check before a session names it, rather than the role quietly
        // running on another service.
        log::warning("Settings", "Stored " + message);
    }
    out = std::move(role);
    return true;
}

bool readValue(const Json& json, std::optional<RoleModels>& out, ReadMode mode, const std::string& path) {
    if (!json.is_object()) return false;
    // Checked ahead of readRecord so that the refusal can list the possible roles; readRecord
    // would report the key as an unknown setting. In lenient mode unknown roles reach readRecord
    // and end up in extra.
    if (mode == ReadMode::Strict)
        for (auto it = json.begin(); it != json.end(); ++it)
            if (!isRoleName(it.key()))
                throw Error("\"" + path + "." + it.key() + "\" ist keine Rolle. Möglich sind: " + listed(kRoleNames) + ".");
    out = readRecord<RoleModels>(json, mode, path, [](auto visit) { visitRoleModelsFields(visit); });
    return true;
}

// One price as {"input": …, "output": …}; gives the German reason when it is none.
std::optional<ModelPrice> priceFromJson(const Json& json, const std::string& path, std::string& reason) {
    const std::string unit = " (USD je 1 Mio. Tokens)";
    if (!json.is_object()) {
        reason = "\"" + path + "\" muss ein Objekt mit \"input\" und \"output\" sein" + unit + ".";
        return std::nullopt;
    }
    // Extra members are refused in both modes, so {"input": 1, "output": 2, "cached": 0} gives no
    // price at all instead of one that leaves part of the entry unheeded.
    for (auto it = json.begin(); it != json.end(); ++it)
        if (it.key() != "input" && it.key() != "output") {
            reason = "\"" + path + "." + it.key() + "\" gehört nicht zu einem Preis; ein Preis hat nur \"input\" und \"output\".";
            return std::nullopt;
        }
    ModelPrice price;
    // Both pairs have the same type, a name and a pointer to a double member, so one loop body
    // serves them. Input comes first, so an empty object is reported as lacking "input".
    for (auto [name, field] : {std::pair{"input", &ModelPrice::input}, std::pair{"output", &ModelPrice::output}}) {
        const auto memberPath = "\"" + path + "." + name + "\"";
        if (!json.contains(name)) {
            reason = memberPath + " fehlt; ein Preis braucht \"input\" und \"output\".";
            return std::nullopt;
        }
        const auto& value = json.at(name);
        // The type test must stand first, since get<double> throws on a value that is no number.
        // Zero is a valid price; -0.5 is not.
        if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0) {
            reason = memberPath + " muss eine Zahl ab 0 sein" + unit + ", nicht " + toJsonText(value) + ".";
            return std::nullopt;
        }
        price.*field = value.get<double>();
    }
    return price;
}

bool readValue(const Json& json, std::optional<ModelPrices>& out, ReadMode mode, const std::string& path) {
    if (!json.is_object()) return false;
    ModelPrices prices;
    for (auto it = json.begin(); it != json.end(); ++it) {
        // In lenient mode a null goes on to priceFromJson, is refused as no object, and is kept in
        // extra like other unreadable prices.
        if (mode == ReadMode::Strict && it.value().is_null()) continue; // null counts as absent
        std::string reason;
        if (it.key().empty()) reason = "\"" + path + "\": ein Preis braucht einen Modellnamen.";
        // An empty reason means nothing has failed yet. For an entry without a model name it is
        // already filled, so priceFromJson is not run and cannot overwrite it.
        auto price = reason.empty() ? priceFromJson(it.value(), path + "." + it.key(), reason) : std::nullopt;
        if (price) {
            prices.set(it.key(), *price);
            continue;
        }
        if (mode == ReadMode::Strict) throw Error(reason);
        log::warning("Settings", "Stored " + reason + " It is kept as it is and not used.");
        // One bad price does not cost the others: it is held under its model name in this list's
        // own extra, where find does not look, and is written back with the rest.
        prices.extra[it.key()] = it.value();
    }
    out = std::move(prices);
    return true;
}

// The pointer serves type deduction alone and is not dereferenced, so an empty field will do. The
// last branch stands for the nested records.
template <typename T>
const char* typeName(const std::optional<T>*) {
    if constexpr (std::is_same_v<T, std::string>) return "a text";
    else if constexpr (std::is_same_v<T, bool>) return "true or false";
    else if constexpr (std::is_same_v<T, double>) return "a number";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "an integer";
    else return "an object";
}

// The same in the refusals a user reads.
template <typename T>
std::string_view kindName(const std::optional<T>*) {
    if constexpr (std::is_same_v<T, std::string>) return kKindText;
    else if constexpr (std::is_same_v<T, bool>) return kKindBoolean;
    else if constexpr (std::is_same_v<T, double>) return kKindNumber;
    else if constexpr (std::is_same_v<T, std::int64_t>) return kKindInteger;
    else return kKindObject;
}

// Reads the members of an object into a record through its field list. Unknown members and, in
// lenient mode, members of the wrong type go to `extra` so that nothing stored is lost.
template <typename Record, typename VisitFields>
Record readRecord(const Json& json, ReadMode mode, const std::string& path, VisitFields visitFields) {
    Record record;
    auto prefix = path.empty() ? std::string() : path + ".";
    for (auto it = json.begin(); it != json.end(); ++it) {
        // The walk over the fields cannot be broken off from inside the visitor, so once the key
        // has matched, this flag makes the remaining visits return at once. If it is still false
        // afterwards, the member is unknown.
        bool known = false;
        visitFields([&](const char* name, auto member) {
            if (known || it.key() != name) return;
            known = true;
            auto& field = record.*member;
            // The key still counts as known, so a null neither reaches extra nor is refused as
            // unknown. appSettingsFromJson has to look at the JSON again to find the nulls that
            // mean a removal.
            if (it.value().is_null()) return; // null counts as absent
            if (readValue(it.value(), field, mode, prefix + name)) return;
            if (mode == ReadMode::Strict)
                throw Error(mustBeMessage(prefix + name, kindName(&field)));
            log::warning("Settings", "Stored \"" + prefix + name + "\" is not " + typeName(&field) +
                                         "; it is kept as it is and the default applies");
            // Stored under the field's own name while the field stays empty; writeRecord relies on
            // this pairing to put the value back in its place.
            record.extra[it.key()] = it.value();
        });
        if (known) continue;
        if (mode == ReadMode::Strict) throw Error(notASettingMessage(prefix + it.key()));
        record.extra[it.key()] = it.value();
    }
    return record;
}

// One overload for each plain field type, so that a flag is written as a JSON boolean and a count
// as an integer.
Json writeValue(const std::string& value, ApiKeys) { return value; }
Json writeValue(bool value, ApiKeys) { return value; }
Json writeValue(double value, ApiKeys) { return value; }
Json writeValue(std::int64_t value, ApiKeys) { return value; }
Json writeValue(const OllamaConfig& value, ApiKeys) { return toJson(value); }
Json writeValue(const RoleModels& value, ApiKeys);
Json writeValue(const TeamStoreConfig& value, ApiKeys keys);
Json writeValue(const ModelPrices& value, ApiKeys) {
    Json out = Json::object();
    for (const auto& [model, price] : value.entries()) out[model] = Json{{"input", price.input}, {"output", price.output}};
    // A usable price wins over a set-aside value for the same model, so a price set later replaces
    // the unreadable one in the output.
    for (auto it = value.extra.begin(); it != value.extra.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}
Json writeValue(const ProviderConfigs& value, ApiKeys keys) {
    Json out = Json::object();
    for (const auto& [name, config] : value.entries()) out[name] = toJson(config, keys);
    return out;
}

// Writes the present fields in their order; a field kept aside in `extra` (unreadable when it was
// stored) stands in its own place, and unknown members follow at the end.
template <typename Record, typename VisitFields, typename WriteField>
Json writeRecord(const Record& record, VisitFields visitFields, WriteField writeField) {
    Json out = Json::object();
    visitFields([&](const char* name, auto member) {
        const auto& field = record.*member;
        // A present field comes before its set-aside copy, so whoever wants the copy in extra
        // written must leave the field empty. A null held in extra for a removable field is
        // written as null.
        if (field) {
            out[name] = writeField(name, *field);
        } else if (record.extra.contains(name)) {
            out[name] = record.extra.at(name);
        }
    });
    // Set-aside values of known fields were written in the walk above; the test leaves them where
    // they are and adds just what is still absent.
    for (auto it = record.extra.begin(); it != record.extra.end(); ++it)
        if (!out.contains(it.key())) out[it.key()] = it.value();
    return out;
}

Json writeValue(const RoleModel& value, ApiKeys keys) {
    return writeRecord(value, [](auto visit) { visitRoleFields(visit); },
                       [&](const char*, const auto& field) { return writeValue(field, keys); });
}

Json writeValue(const RoleModels& value, ApiKeys keys) {
    return writeRecord(value, [](auto visit) { visitRoleModelsFields(visit); },
                       [&](const char*, const auto& field) { return writeValue(field, keys); });
}

Json writeValue(const TeamStoreConfig& value, ApiKeys keys) {
    // Works on a copy because the caller's record must keep its password. Both places have to be
    // emptied: a password of the wrong type, say a number, sits in extra, and writeRecord would
    // write it from there.
    TeamStoreConfig written = value;
    if (keys == ApiKeys::Blank) {
        // Left out rather than emptied: a record with a team store but no password stays as it was.
        written.password.reset();
        written.extra.erase("password");
    }
    return writeRecord(written, [](auto visit) { visitTeamStoreFields(visit); },
                       [&](const char*, const auto& field) { return writeValue(field, keys); });
}

} // namespace

bool isRoleName(std::string_view name) {
    return std::find(std::begin(kRoleNames), std::end(kRoleNames), name) != std::end(kRoleNames);
}

const RoleModel* RoleModels::find(std::string_view role) const {
    const std::optional<RoleModel>* entry = nullptr;
    if (role == "constructor") entry = &constructor;
    else if (role == "devil") entry = &devil;
    else if (role == "teacher") entry = &teacher;
    else if (role == "extraction") entry = &extraction;
    // The pointer is null for a role this function does not know; the optional behind it is empty
    // for a role without an entry. Both give null. The result points into this object, so it must
    // not outlive it.
    return entry && *entry ? &**entry : nullptr;
}

// Names are compared exactly. The result points into m_entries, so it should not be held across a
// set, which may overwrite or add entries.
const ModelPrice* ModelPrices::find(std::string_view model) const {
    for (const auto& [key, price] : m_entries)
        if (key == model) return &price;
    return nullptr;
}

// A known model keeps its position and gets the new price, so setting a model twice leaves one
// entry, the later price.
void ModelPrices::set(std::string model, ModelPrice price) {
    for (auto& [key, existing] : m_entries)
        if (key == model) {
            existing = price;
            return;
        }
    m_entries.emplace_back(std::move(model), price);
}

std::string cleanApiKey(std::string_view providerName, std::string_view key) {
    // Trimmed before the search, so what counts is a break within the text that trim leaves. The
    // refusal names the service and leaves the key out of its message.
    std::string cleaned = trim(key);
    // Line feed, carriage return, vertical tab, form feed, U+0085, U+2028 and U+2029.
    constexpr std::string_view kLineBreaks[] = {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"};
    for (auto lineBreak : kLineBreaks)
        if (cleaned.find(lineBreak) != std::string::npos)
            throw Error("Der API-Key für " + std::string(providerName) +
                        " enthält einen Zeilenumbruch. Bitte nur den Schlüssel selbst eingeben, in einer Zeile.");
    return cleaned;
}

const ProviderConfig* ProviderConfigs::find(std::string_view name) const {
    for (const auto& [key, config] : m_entries)
        if (key == name) return &config;
    return nullptr;
}

// The writable twin of the lookup above; set uses it to replace an entry in place.
ProviderConfig* ProviderConfigs::find(std::string_view name) {
    for (auto& [key, config] : m_entries)
        if (key == name) return &config;
    return nullptr;
}

// The whole config is replaced, not merged field by field: a field absent from the new one is
// absent afterwards. name is moved from only once the lookup that views it is done.
void ProviderConfigs::set(std::string name, ProviderConfig config) {
    if (auto* existing = find(name)) {
        *existing = std::move(config);
        return;
    }
    m_entries.emplace_back(std::move(name), std::move(config));
}

const OllamaConfig& OllamaConfig::defaults() {
    // Built at the first call and kept until the program ends, so the reference may be held; C++
    // makes this initialisation safe when threads race for it.
    static const OllamaConfig value = [] {
        OllamaConfig c;
        c.host = "localhost";
        c.port = 11434;
        c.model = "llama3.2";
        c.maxTokens = 4096;
        c.temperature = 0.7;
        return c;
    }();
    return value;
}

const TeamStoreConfig& TeamStoreConfig::defaults() {
    static const TeamStoreConfig value = [] {
        TeamStoreConfig c;
        c.url = "";
        c.displayName = "";
        c.share = true;
        c.useTeamKnowledge = true;
        c.password = "";
        return c;
    }();
    return value;
}

// The fields in kRemovableFields get no value here: for them absent means none, which is what a
// null brings back.
const AppSettings& AppSettings::defaults() {
    static const AppSettings value = [] {
        AppSettings s;
        s.activeProvider = "Claude";
        ProviderConfigs configs;
        // One entry per row of kServices, so a new row brings its default config with it. baseUrl
        // stays absent, which priceFor reads as the service's public address.
        for (const auto& service : kServices) {
            ProviderConfig config;
            config.apiKey = "";
            config.model = std::string(service.defaultModel);
            config.maxTokens = 4096;
            config.temperature = 0.7;
            configs.set(std::string(service.name), config);
        }
        s.providerConfigs = configs;
        s.ollamaConfig = OllamaConfig::defaults();
        s.agentModel = "claude-haiku-4-5-20251001";
        s.teacherModel = "claude-opus-4-6";
        s.innerLoopMaxRounds = 8;
        s.devilMinRounds = 2;
        s.outerLoopMaxCycles = 5;
        s.scoreThreshold = 85;
        s.similarityThreshold = 0.82;
        s.entropyThreshold = 0.15;
        s.sessionMode = "fresh";
        s.outputPath = "";
        s.writeJournal = true;
        s.openRouterReferer = "https://korrin.app";
        return s;
    }();
    return value;
}

// Null both when the record has no provider configs and when the active service has no entry among
// them.
const ProviderConfig* AppSettings::activeProviderConfig() const {
    if (!providerConfigs) return nullptr;
    return providerConfigs->find(get(&AppSettings::activeProvider));
}

bool AppSettings::activeServiceHasKey() const { return serviceHasKey(get(&AppSettings::activeProvider)); }

bool AppSettings::serviceHasKey(std::string_view service) const {
    // A service that takes no key (the local one) always has what it needs.
    if (const auto* row = findService(service); row && !row->takesKey()) return true;
    const auto* entry = providerConfigs ? providerConfigs->find(service) : nullptr;
    // A key of blanks counts as none. A service that findService does not know comes this far too
    // and is judged by its stored entry.
    return entry && entry->apiKey && !trim(*entry->apiKey).empty();
}

// With Claude active, the constructor and the devil on OpenAI and the other roles without an
// entry, the result is Claude, OpenAI. If every role names OpenAI, it is OpenAI alone and Claude
// needs no key.
std::vector<std::string> AppSettings::servicesInUse() const {
    // The active service is used unless every role has a service of its own.
    bool activeUsed = false;
    for (auto role : kRoleNames) {
        const RoleModel* entry = roleModels ? roleModels->find(role) : nullptr;
        // An entry that names just a model still runs on the active service.
        if (!entry || !entry->service) activeUsed = true;
    }
    std::vector<std::string> services;
    if (activeUsed) services.push_back(get(&AppSettings::activeProvider));
    for (auto role : kRoleNames) {
        const RoleModel* entry = roleModels ? roleModels->find(role) : nullptr;
        if (entry && entry->service && std::find(services.begin(), services.end(), *entry->service) == services.end())
            services.push_back(*entry->service);
    }
    return services;
}

std::optional<std::string> AppSettings::firstServiceWithoutKey() const {
    // Follows the order of servicesInUse, so the active service, when used, is reported before a
    // role's own.
    for (const auto& service : servicesInUse())
        if (!serviceHasKey(service)) return service;
    return std::nullopt;
}

std::optional<ModelPrice> AppSettings::priceFor(std::string_view model) const {
    return priceFor(get(&AppSettings::activeProvider), model);
}

// The order decides: the user's own price holds for the model on whatever service, even for a
// local model; then Ollama; then the exclusion of own servers; the catalog comes last.
std::optional<ModelPrice> AppSettings::priceFor(std::string_view service, std::string_view model) const {
    if (modelPrices)
        if (const auto* price = modelPrices->find(model)) return *price;
    // A price of zero, not none: the cost is known to be nothing, whereas nullopt says that no
    // price is known.
    if (service == "Ollama") return ModelPrice{0, 0};
    // A server of the user's own is not the public service: its list price would be a guess.
    const auto* entry = providerConfigs ? providerConfigs->find(service) : nullptr;
    if (entry && entry->baseUrl && !trim(*entry->baseUrl).empty()) return std::nullopt;
    return catalogPriceFor(service, model);
}

Json toJson(const ProviderConfig& config, ApiKeys keys) {
    return writeRecord(config, [](auto visit) { visitProviderFields(visit); },
                       [&](const char* name, const auto& value) -> Json {
                           // The return type is spelled out because one branch returns a literal
                           // and the other a Json. The lambda runs for present fields, so a key
                           // that is set becomes "" and an absent one stays absent.
                           if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>)
                               if (keys == ApiKeys::Blank && std::string_view(name) == "apiKey") return "";
                           return writeValue(value, keys);
                       });
}

Json toJson(const OllamaConfig& config) {
    // Include is passed as a fixed value because this record has no field that blanking would
    // change.
    return writeRecord(config, [](auto visit) { visitOllamaFields(visit); },
                       [](const char*, const auto& value) { return writeValue(value, ApiKeys::Include); });
}

Json toJson(const AppSettings& settings, ApiKeys keys) {
    return writeRecord(settings, [](auto visit) { visitFields(visit); },
                       [&](const char*, const auto& value) { return writeValue(value, keys); });
}

ProviderConfig providerConfigFromJson(const Json& json, ReadMode mode, const std::string& path) {
    auto config = readRecord<ProviderConfig>(json, mode, path, [](auto visit) { visitProviderFields(visit); });
    // What the user types is checked; a stored address stays as it is and fails at its request.
    if (mode == ReadMode::Strict && config.baseUrl)
        if (auto refusal = baseUrlRefusal((path.empty() ? std::string() : path + ".") + "baseUrl", *config.baseUrl))
            throw Error(*refusal);
    return config;
}

OllamaConfig ollamaConfigFromJson(const Json& json, ReadMode mode, const std::string& path) {
    auto config = readRecord<OllamaConfig>(json, mode, path, [](auto visit) { visitOllamaFields(visit); });
    const auto prefix = path.empty() ? std::string() : path + ".";
    // A host of blanks alone would send requests to "http://:11434": an emptied field means the
    // default host, and a stored one is set aside so that the default applies.
    if (config.host && trim(*config.host).empty()) {
        // Strict mode just drops the blank host, as the user asked for the default by emptying the
        // field. Lenient mode first copies the stored text to extra, so that the next write gives
        // it back unchanged.
        if (mode == ReadMode::Lenient) {
            log::warning("Settings", "Stored \"" + prefix + "host\" is empty; it is kept as it is and \"localhost\" applies");
            config.extra["host"] = *config.host;
        }
        config.host.reset();
    }
    // Both ends are allowed: 1 and 65535 pass, 0 and 65536 do not.
    if (config.port && (*config.port < 1 || *config.port > 65535)) {
        const auto message = "\"" + prefix + "port\" muss eine ganze Zahl von 1 bis 65535 sein (der Port des Ollama-Servers), nicht " +
                             std::to_string(*config.port) + ".";
        if (mode == ReadMode::Strict) throw Error(message);
        log::warning("Settings", "Stored " + message + " It is kept as it is and 11434 applies.");
        config.extra["port"] = *config.port;
        // The value must be copied to extra before this reset, and the reset is needed too: a port
        // still present would be used and would hide the copy.
        config.port.reset();
    }
    return config;
}

TeamStoreConfig teamStoreConfigFromJson(const Json& json, ReadMode mode, const std::string& path) {
    auto config = readRecord<TeamStoreConfig>(json, mode, path, [](auto visit) { visitTeamStoreFields(visit); });
    // What the user types is checked; a stored address stays as it is and fails when it is opened.
    if (mode == ReadMode::Strict && config.url)
        if (auto refusal = teamStoreUrlRefusal((path.empty() ? std::string() : path + ".") + "url", *config.url))
            throw Error(*refusal);
    return config;
}

AppSettings appSettingsFromJson(const Json& json, ReadMode mode, const std::string& path) {
    // Refused in lenient mode as well, since without an object there are no members to read or
    // keep.
    if (!json.is_object()) throw Error(path.empty() ? std::string(kSettingsNotObject) : mustBeMessage(path, kKindObject));
    // Checked before readRecord so that a wrong type and a number below 1 get the same message
    // with the range in it: "many", 2.5 and 0 are refused alike. A null passes, as it removes the
    // budget.
    if (mode == ReadMode::Strict && json.contains("sessionTokenBudget") && !json.at("sessionTokenBudget").is_null()) {
        std::optional<std::int64_t> budget;
        // budget is dereferenced only if readValue gave true, which means it was filled.
        if (!readValue(json.at("sessionTokenBudget"), budget, mode, path) || *budget < 1)
            throw Error("\"" + (path.empty() ? std::string() : path + ".") +
                        "sessionTokenBudget\" muss eine ganze Zahl ab 1 sein (Tokens je Session), nicht " +
                        toJsonText(json.at("sessionTokenBudget")) + ".");
    }
    auto record = readRecord<AppSettings>(json, mode, path, [](auto visit) { visitFields(visit); });
    // Reached with such a value in lenient mode alone, as strict mode has thrown above. The copy
    // is taken from the JSON, so the value keeps the form it was stored in.
    if (record.sessionTokenBudget && *record.sessionTokenBudget < 1) {
        log::warning("Settings", "Stored \"sessionTokenBudget\" is below 1; it is kept as it is and no budget applies");
        record.sessionTokenBudget.reset();
        record.extra["sessionTokenBudget"] = json.at("sessionTokenBudget");
    }
    // readRecord leaves no trace of a null, so the removal is noted in extra here, after the
    // record exists. overlay reads that mark; without it, null and absent would look the same.
    for (auto name : kRemovableFields)
        if (json.contains(name) && json.at(name).is_null()) record.extra[std::string(name)] = nullptr;
    return record;
}

// Fields are replaced whole, nested records included: a partial whose ollamaConfig holds just a
// port leaves the result without the host that record had.
AppSettings overlay(const AppSettings& record, const AppSettings& partial) {
    AppSettings merged = record;
    visitFields([&](const char* name, auto member) {
        if (partial.*member) {
            merged.*member = partial.*member;
            // The older unreadable value is dropped with the replacement, so that it cannot come
            // back in a write once the field is emptied again.
            merged.extra.erase(name);
        } else if (partial.extra.contains(name)) {
            // The partial holds either a removal or a value it could not read. In both cases the
            // old value must go, or writeRecord would prefer it to the one in extra.
            merged.*member = std::nullopt;
        }
    });
    // Runs after the walk, which has already emptied the fields concerned. For {"teamStore": null}
    // the walk clears the member and this loop drops any set-aside copy; a null under an unknown
    // name is carried over as null.
    for (auto it = partial.extra.begin(); it != partial.extra.end(); ++it) {
        // A null for an added field removed it above and leaves nothing in its place.
        if (it.value().is_null() && isRemovableField(it.key())) merged.extra.erase(it.key());
        else merged.extra[it.key()] = it.value();
    }
    return merged;
}

} // namespace korrin::settings
