#pragma once
// The settings record every session reads: the active model service, a key and model per
// service, the local Ollama server, the loop limits and thresholds, and the journal output.
//
// Every field may be absent: a stored record that lacks a field keeps it absent (it is not filled
// in from the defaults) and writes it back absent. Readers that need a value use get(), which
// gives the default for an absent field, so no reader invents a fallback of its own.

#include "core/json.h"
#include "settings/model_catalog.h"
#include "settings/services.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korrin::settings {

// A key as the user entered it, ready to keep: white space at both ends removed. A line break that
// remains inside (a key pasted together with a second line) throws Error with a German text for
// the user; such a key would break the request header it is sent in.
std::string cleanApiKey(std::string_view providerName, std::string_view key);

// How strictly a JSON record is read: stored records are read leniently (a member of the wrong
// type is kept aside unchanged and the field counts as absent); user input is read strictly (a
// member of the wrong type, or an unknown member, is an Error that names it).
enum class ReadMode { Lenient, Strict };

struct ProviderConfig {
    std::optional<std::string> apiKey;
    std::optional<std::string> model;
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
    // Address of the service (or of a compatible endpoint); absent means the public host.
    std::optional<std::string> baseUrl;
    // Members this version does not know or could not read, written back as they came.
    Json extra = Json::object();

    bool operator==(const ProviderConfig&) const = default;
};

// The per-service configurations, in insertion order (the stored object's member order).
class ProviderConfigs {
public:
    const ProviderConfig* find(std::string_view name) const;
    ProviderConfig* find(std::string_view name);
    void set(std::string name, ProviderConfig config);
    const std::vector<std::pair<std::string, ProviderConfig>>& entries() const { return m_entries; }
    std::vector<std::pair<std::string, ProviderConfig>>& entries() { return m_entries; }
    bool operator==(const ProviderConfigs&) const = default;

private:
    std::vector<std::pair<std::string, ProviderConfig>> m_entries;
};

struct OllamaConfig {
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::optional<std::string> model;
    std::optional<std::int64_t> maxTokens;
    std::optional<double> temperature;
    Json extra = Json::object();

    static const OllamaConfig& defaults();
    // The value of a field, or its default when absent.
    template <typename T>
    T get(std::optional<T> OllamaConfig::*field) const {
        const auto& value = this->*field;
        return value ? *value : *(defaults().*field);
    }
    bool operator==(const OllamaConfig&) const = default;
};

// The roles whose requests may each run on a service and model of their own: Agent A, Agent B,
// the teacher and the claim extraction, in the order the settings panel lists them.
inline constexpr std::string_view kRoleNames[] = {"constructor", "devil", "teacher", "extraction"};
bool isRoleName(std::string_view name);

// A role's own service and model; what is absent comes from the active service as without it.
struct RoleModel {
    std::optional<std::string> service;
    std::optional<std::string> model;
    Json extra = Json::object();

    bool operator==(const RoleModel&) const = default;
};

struct RoleModels {
    std::optional<RoleModel> constructor;
    std::optional<RoleModel> devil;
    std::optional<RoleModel> teacher;
    std::optional<RoleModel> extraction;
    // Roles this version does not know or could not read, written back as they came.
    Json extra = Json::object();

    // The entry of one of kRoleNames, or none.
    const RoleModel* find(std::string_view role) const;
    bool operator==(const RoleModels&) const = default;
};

// Where finished sessions are shared with a team (a PostgreSQL server). The password never stands
// in the stored record: in memory `password` carries the one the credential store holds under
// kTeamPasswordName, as providerConfigs entries carry their keys.
struct TeamStoreConfig {
    // postgresql://user@host/db or postgres://…; empty means no team store.
    std::optional<std::string> url;
    // The name the team sees beside a shared session; empty means the login name.
    std::optional<std::string> displayName;
    std::optional<bool> share;
    std::optional<bool> useTeamKnowledge;
    std::optional<std::string> password;
    Json extra = Json::object();

    static const TeamStoreConfig& defaults();
    template <typename T>
    T get(std::optional<T> TeamStoreConfig::*field) const {
        const auto& value = this->*field;
        return value ? *value : *(defaults().*field);
    }
    // Whether the credential store holds a password (an empty one is none). The page and `config
    // show` learn this much of it, never more.
    bool hasPassword() const { return password && !password->empty(); }
    bool operator==(const TeamStoreConfig&) const = default;
};

// The credential store's name for the team store's password, beside the services' names.
inline constexpr std::string_view kTeamPasswordName = "team";
// The environment variable that gives the password where no credential store keeps it.
inline constexpr std::string_view kTeamPasswordVariable = "KORRIN_TEAM_PASSWORD";

// Prices per model chosen by the user, in USD per million tokens; they take the place of the
// catalog's list prices (ModelPrice comes from model_catalog.h).
class ModelPrices {
public:
    const ModelPrice* find(std::string_view model) const;
    void set(std::string model, ModelPrice price);
    const std::vector<std::pair<std::string, ModelPrice>>& entries() const { return m_entries; }
    // Stored entries that could not be read, written back as they came.
    Json extra = Json::object();
    bool operator==(const ModelPrices&) const = default;

private:
    std::vector<std::pair<std::string, ModelPrice>> m_entries;
};

struct AppSettings {
    std::optional<std::string> activeProvider;
    std::optional<ProviderConfigs> providerConfigs;
    std::optional<OllamaConfig> ollamaConfig;
    std::optional<std::string> agentModel;
    std::optional<std::string> teacherModel;
    std::optional<std::int64_t> innerLoopMaxRounds;
    std::optional<std::int64_t> devilMinRounds;
    std::optional<std::int64_t> outerLoopMaxCycles;
    std::optional<std::int64_t> scoreThreshold;
    std::optional<double> similarityThreshold;
    std::optional<double> entropyThreshold;
    std::optional<std::string> sessionMode;
    std::optional<std::string> outputPath;
    std::optional<bool> writeJournal;
    // The application's web address, sent to OpenRouter as "HTTP-Referer".
    std::optional<std::string> openRouterReferer;
    // Added beside the table above; absent, every role runs as before, prices come from the
    // catalog, a session has no token budget and no comparison with a single answer.
    std::optional<RoleModels> roleModels;
    std::optional<ModelPrices> modelPrices;
    std::optional<std::int64_t> sessionTokenBudget;
    std::optional<bool> compareWithSingleAnswer;
    // Absent: no team store, and the record stays as it was.
    std::optional<TeamStoreConfig> teamStore;
    Json extra = Json::object();

    // The record with every default, as a fresh installation has it.
    static const AppSettings& defaults();

    // The value of a field, or the default of the settings table when it is absent.
    template <typename T>
    T get(std::optional<T> AppSettings::*field) const {
        const auto& value = this->*field;
        return value ? *value : *(defaults().*field);
    }

    // The active service's configuration, or none when the record has no entry for it.
    const ProviderConfig* activeProviderConfig() const;
    // Whether the active service has what a request needs: a key (white space alone is none),
    // except Ollama, which takes none. A session, the summary and the connection test ask this
    // before any request.
    bool activeServiceHasKey() const;
    // The same rule for any service: Ollama needs no key, the others a stored one that is not
    // white space alone.
    bool serviceHasKey(std::string_view service) const;

    // The services a session uses: the active one first (unless every role has a service of its
    // own), then each role's, without repeats.
    std::vector<std::string> servicesInUse() const;
    // The first of servicesInUse() that lacks a key, or none.
    std::optional<std::string> firstServiceWithoutKey() const;
    // The price of a model asked of a service (the active one when none is named): the user's,
    // else nothing for a local Ollama, else none for a service reached through a base URL of the
    // user's, else the list price in that service's catalog, else none.
    std::optional<ModelPrice> priceFor(std::string_view model) const;
    std::optional<ModelPrice> priceFor(std::string_view service, std::string_view model) const;
    // compareWithSingleAnswer, which is off when absent (it has no entry in defaults(), so that a
    // record without it stays as it was).
    bool comparesWithSingleAnswer() const { return compareWithSingleAnswer.value_or(false); }

    bool operator==(const AppSettings&) const = default;
};

// Whether apiKey members are written as they are or emptied, and the team store's password written
// or left out (the stored record never holds keys or the password).
enum class ApiKeys { Include, Blank };

Json toJson(const AppSettings& settings, ApiKeys keys);
Json toJson(const ProviderConfig& config, ApiKeys keys);
Json toJson(const OllamaConfig& config);

// Reads a record; in strict mode throws Error naming the member that does not fit
// (`"scoreThreshold" must be an integer`). `path` prefixes member names in messages.
AppSettings appSettingsFromJson(const Json& json, ReadMode mode, const std::string& path = "");
ProviderConfig providerConfigFromJson(const Json& json, ReadMode mode, const std::string& path = "");
OllamaConfig ollamaConfigFromJson(const Json& json, ReadMode mode, const std::string& path = "");
// In strict mode a url that holds a password or is no PostgreSQL address is refused.
TeamStoreConfig teamStoreConfigFromJson(const Json& json, ReadMode mode, const std::string& path = "");

// Lays the fields that the partial record holds over the record, each replacing the field whole.
AppSettings overlay(const AppSettings& record, const AppSettings& partial);

} // namespace korrin::settings
