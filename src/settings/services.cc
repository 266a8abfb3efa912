#include "settings/services.h"

namespace korrin::settings {

bool isProviderName(std::string_view name) { return findService(name) != nullptr; }

std::string_view apiKeyEnvironmentVariable(std::string_view providerName) {
    const Service* service = findService(providerName);
    return service ? service->keyVariable : std::string_view();
}

std::vector<std::string_view> servicesWithKey() {
    std::vector<std::string_view> names;
    for (const auto& service : kServices)
        if (service.takesKey()) names.push_back(service.name);
    return names;
}

} // namespace korrin::settings
