#pragma once
// What one role's requests are sent with, worked out once from the settings record as it is
// stored: the service they go to, that service's entry as the requests read it, the model they
// name, and the options of the role's requests. The record itself is never rewritten for a role;
// the provider is built for the service named here, and the model travels in the options.

#include "providers/chat_provider.h"
#include "settings/app_settings.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korrin::engine {

struct RoleRequest {
    std::string service;
    // The service's stored entry with the role's model in it; none when the record has no entry
    // for the service and the role names no model.
    std::optional<settings::ProviderConfig> entry;
    std::string model;
    // The model, token limit, temperature and system prompt of the role's requests: an agent's
    // without a profile (agentTurnOptions lays one over them), the teacher's and the
    // extraction's as sent. No signal.
    providers::ChatOptions options;
};

// A role of settings::kRoleNames (any other name resolves as a role without an entry of its own):
// - service: the role entry's, else the active service;
// - model: the role entry's; else for the extraction extractionModel(service); else, for a role
//   on another service than the active one, that service's entry model, else its catalog
//   default; else the service entry's model, else agentModel (agents) or teacherModel (teacher);
// - options: agents the entry's token limit and temperature, else 4096 and 0.7, no system
//   prompt; the teacher the entry's token limit, else 4096, temperature 0 and its prompt; the
//   extraction 800 tokens, temperature 0 and its prompt.
RoleRequest resolveRole(const settings::AppSettings& config, std::string_view role);
// The same with the given role entry in place of the record's (none: the role as without one).
RoleRequest resolveRole(const settings::AppSettings& config, std::string_view role, const settings::RoleModel* roleEntry);

// The model claim extraction asks a service for when its role names none: agentModel at Claude,
// and elsewhere when it fits that service (settings::modelFitsService); else the model that
// service's agent turns send (its entry's, for Ollama the Ollama address's), else the catalog's
// default.
std::string extractionModel(const settings::AppSettings& config, std::string_view service);

// The provider the role's requests go to, built from the stored record for the role's service.
std::unique_ptr<providers::ChatProvider> createRoleProvider(const settings::AppSettings& config,
                                                            const RoleRequest& request,
                                                            asio::any_io_executor executor);

} // namespace korrin::engine
