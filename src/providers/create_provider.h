#pragma once
// The provider of a named service, whichever one the settings make active: a role's requests
// go to the role's service with the settings as stored (engine/role_request.h).

#include "providers/chat_provider.h"
#include "settings/app_settings.h"

#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>

namespace korrin::providers {

// Throws Error("Unknown provider: {service}") for a name that is no service.
std::unique_ptr<ChatProvider> createServiceProvider(const settings::AppSettings& config, const std::string& service,
                                                    asio::any_io_executor executor);

} // namespace korrin::providers
