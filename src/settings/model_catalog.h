#pragma once
// The suggested models per service that the settings panel offers, with the default model shown
// as the placeholder, the service's public model overview page and each model's list price: the
// catalog columns of the table of services, as the bridge and the price lookups read them.

#include "settings/services.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korrin::settings {

// When the catalog's list prices were checked against the services' price pages.
inline constexpr std::string_view kModelPricesAsOf = "Februar 2026";

struct ModelEntry {
    std::string id;
    std::string label;
    // The service's public list price; none where it is not known.
    std::optional<ModelPrice> price;
};

struct ModelCatalogEntry {
    std::string provider;
    std::string defaultModel;
    std::string overviewUrl;
    std::vector<ModelEntry> models; // in display order
};

// One entry per service, in the table's order.
const std::vector<ModelCatalogEntry>& modelCatalog();
const ModelCatalogEntry* modelCatalogFor(std::string_view provider);
// The list price of a model of that service's catalog, or none.
std::optional<ModelPrice> catalogPriceFor(std::string_view service, std::string_view model);
// Whether a model name can be asked of a service: its catalog's models can; a model another
// service's catalog lists cannot, nor a bare "claude-…" name anywhere but at Claude; OpenRouter's
// names carry their vendor ("vendor/model"). Other names are the user's own and are trusted.
bool modelFitsService(std::string_view service, std::string_view model);

} // namespace korrin::settings
