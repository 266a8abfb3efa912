#include "settings/model_catalog.h"

#include <algorithm>

namespace korrin::settings {

const std::vector<ModelCatalogEntry>& modelCatalog() {
    static const std::vector<ModelCatalogEntry> catalog = [] {
        std::vector<ModelCatalogEntry> entries;
        for (const auto& service : kServices) {
            ModelCatalogEntry entry{std::string(service.name), std::string(service.defaultModel),
                                    std::string(service.overviewUrl), {}};
            for (const auto& model : service.models)
                entry.models.push_back({std::string(model.id), std::string(model.label), model.price});
            entries.push_back(std::move(entry));
        }
        return entries;
    }();
    return catalog;
}

const ModelCatalogEntry* modelCatalogFor(std::string_view provider) {
    for (const auto& entry : modelCatalog())
        if (entry.provider == provider) return &entry;
    return nullptr;
}

namespace {

bool lists(const ModelCatalogEntry& entry, std::string_view model) {
    return std::any_of(entry.models.begin(), entry.models.end(), [&](const ModelEntry& m) { return m.id == model; });
}

} // namespace

std::optional<ModelPrice> catalogPriceFor(std::string_view service, std::string_view model) {
    if (const auto* entry = modelCatalogFor(service))
        for (const auto& candidate : entry->models)
            if (candidate.id == model) return candidate.price;
    return std::nullopt;
}

bool modelFitsService(std::string_view service, std::string_view model) {
    if (model.empty()) return false;
    if (const auto* own = modelCatalogFor(service); own && lists(*own, model)) return true;
    for (const auto& entry : modelCatalog())
        if (entry.provider != service && lists(entry, model)) return false;
    if (service == "OpenRouter") return model.find('/') != std::string_view::npos;
    return service == "Claude" || !model.starts_with("claude-");
}

} // namespace korrin::settings
