#pragma once
// The suggested models per service that the settings panel offers, with the default model shown
// as the placeholder and the service's public model overview page.

#include <string>
#include <string_view>
#include <vector>

namespace korrin::settings {

struct ModelEntry {
    std::string id;
    std::string label;
};

struct ModelCatalogEntry {
    std::string provider;
    std::string defaultModel;
    std::string overviewUrl;
    std::vector<ModelEntry> models; // in display order
};

// One entry per service, in the order of the provider names.
const std::vector<ModelCatalogEntry>& modelCatalog();
const ModelCatalogEntry* modelCatalogFor(std::string_view provider);

} // namespace korrin::settings
