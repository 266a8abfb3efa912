#include "engine/role_request.h"

#include "engine/claims.h"
#include "engine/teacher_answer.h"
#include "providers/create_provider.h"
#include "session/session.h"
#include "settings/model_catalog.h"

namespace korrin::engine {

using settings::AppSettings;
using settings::ProviderConfig;

namespace {

constexpr std::int64_t kAgentMaxTokens = 4096;
constexpr double kAgentTemperature = 0.7;
constexpr std::int64_t kTeacherMaxTokens = 4096;
constexpr std::int64_t kExtractionMaxTokens = 800;

const ProviderConfig* storedEntry(const AppSettings& config, std::string_view service) {
    return config.providerConfigs ? config.providerConfigs->find(service) : nullptr;
}

// The model a role entry leads to for an agent or the teacher, when it leads to one: its own, or
// for another service than the active one without a model of its own there, the catalog's
// default (agentModel and teacherModel name the active service's models).
std::optional<std::string> entryModel(const AppSettings& config, const settings::RoleModel& role,
                                      const std::string& service) {
    if (role.model) return role.model;
    if (service == config.get(&AppSettings::activeProvider)) return std::nullopt;
    const ProviderConfig* stored = storedEntry(config, service);
    if (stored && stored->model && !stored->model->empty()) return std::nullopt;
    if (const auto* catalog = settings::modelCatalogFor(service)) return catalog->defaultModel;
    return std::nullopt;
}

} // namespace

std::string extractionModel(const AppSettings& config, std::string_view service) {
    const std::string agent = config.get(&AppSettings::agentModel);
    // agentModel names Claude's model by default: asked of another service it would only be
    // refused, so there the extraction takes the model that service's agent turns send.
    if (service == "Claude" || settings::modelFitsService(service, agent)) return agent;
    const ProviderConfig* entry = storedEntry(config, service);
    if (entry && entry->model && !entry->model->empty()) return *entry->model;
    if (service == "Ollama")
        if (auto model = config.get(&AppSettings::ollamaConfig).get(&settings::OllamaConfig::model); !model.empty())
            return model;
    if (const auto* catalog = settings::modelCatalogFor(service)) return catalog->defaultModel;
    return agent;
}

RoleRequest resolveRole(const AppSettings& config, std::string_view role, const settings::RoleModel* roleEntry) {
    RoleRequest request;
    request.service = roleEntry && roleEntry->service ? *roleEntry->service : config.get(&AppSettings::activeProvider);
    if (const ProviderConfig* stored = storedEntry(config, request.service)) request.entry = *stored;
    providers::ChatOptions& options = request.options;

    if (role == session::UsageRole::extraction) {
        request.model = roleEntry && roleEntry->model ? *roleEntry->model : extractionModel(config, request.service);
        options.maxTokens = kExtractionMaxTokens;
        options.temperature = 0;
        options.system = std::string(kExtractionSystemPrompt);
    } else {
        if (roleEntry)
            if (auto model = entryModel(config, *roleEntry, request.service)) {
                // The role's model takes the place of the entry's, in an entry of the defaults' when
                // the record has none.
                if (!request.entry) {
                    const auto defaults = config.get(&AppSettings::providerConfigs);
                    const ProviderConfig* fallback = defaults.find(request.service);
                    request.entry = fallback ? *fallback : ProviderConfig{};
                }
                request.entry->model = std::move(model);
            }
        const ProviderConfig* entry = request.entry ? &*request.entry : nullptr;
        const bool teacher = role == session::UsageRole::teacher;
        request.model = entry && entry->model ? *entry->model
                                              : config.get(teacher ? &AppSettings::teacherModel : &AppSettings::agentModel);
        if (teacher) {
            options.maxTokens = entry && entry->maxTokens ? *entry->maxTokens : kTeacherMaxTokens;
            options.temperature = 0;
            options.system = std::string(kTeacherSystemPrompt);
        } else {
            options.maxTokens = entry && entry->maxTokens ? *entry->maxTokens : kAgentMaxTokens;
            options.temperature = entry && entry->temperature ? *entry->temperature : kAgentTemperature;
            options.system = "";
        }
    }
    options.model = request.model;
    return request;
}

RoleRequest resolveRole(const AppSettings& config, std::string_view role) {
    return resolveRole(config, role, config.roleModels ? config.roleModels->find(role) : nullptr);
}

std::unique_ptr<providers::ChatProvider> createRoleProvider(const AppSettings& config, const RoleRequest& request,
                                                            asio::any_io_executor executor) {
    return providers::createServiceProvider(config, request.service, std::move(executor));
}

} // namespace korrin::engine
