/*
 * Builds, once per process, the list of model catalogues, each mapping API versions to packed
 * struct views, and looks catalogues up by model name. Catalogues built from known_apis are sorted
 * by version. detachedSession wraps one catalogue in a SessionAPI that no device backs.
 */
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/TextCase.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace vexa::host {

namespace {

ModelCatalogue fromKnownApis(std::string_view model, std::span<const ORV::KnownApi> apis) {
    ModelCatalogue catalogue{model, {}};
    for (const auto& [version, api] : apis) {
        catalogue.versions.emplace_back(version, api);
    }
    // Sorts by major version, then minor. std::sort is not stable, so entries with equal versions
    // end up in unspecified order.
    std::sort(catalogue.versions.begin(), catalogue.versions.end(),
              [](const auto& a, const auto& b) {
                  return std::pair(a.first.major, a.first.minor) <
                         std::pair(b.first.major, b.first.minor);
              });
    return catalogue;
}

} // namespace

const std::vector<ModelCatalogue>& modelCatalogues() {
    // A function-local static, built on the first call. C++ makes that initialisation thread-safe,
    // and the vector never changes afterwards, so pointers into it stay valid.
    static const std::vector<ModelCatalogue> catalogues = [] {
        std::vector<ModelCatalogue> all;
        all.push_back(fromKnownApis("VexaZeta", ORV::VexaZeta::known_apis));
        all.push_back(fromKnownApis("VexaDelta2", ORV::VexaDelta2::known_apis));
        all.push_back(fromKnownApis("VexaEpsilon2", ORV::VexaEpsilon2::known_apis));
        all.push_back(fromKnownApis("VexaBeta2", ORV::VexaBeta2::known_apis));
        all.push_back(fromKnownApis("VexaAlpha", ORV::VexaAlpha::known_apis));
        all.push_back(fromKnownApis("VexaBeta", ORV::VexaBeta::known_apis));
        all.push_back(fromKnownApis("VexaDelta", ORV::VexaDelta::known_apis));
        all.push_back(fromKnownApis("VexaEpsilon", ORV::VexaEpsilon::known_apis));
        // One fixed catalogue, bound without version matching.
        all.push_back(
            {"VexaGamma",
             {{ORV::OrvaneDeviceVersionPair{0, 0},
               std::span<const ORV::PackedStructView>(ORV::VexaGamma::APIv0::Minor0::api)}}});
        return all;
    }();
    return catalogues;
}

// Returns the first catalogue whose model name matches without regard to case, or nullptr when
// none does.
const ModelCatalogue* findModelCatalogue(std::string_view name) {
    for (const auto& catalogue : modelCatalogues()) {
        if (equalsIgnoringCase(catalogue.model, name)) {
            return &catalogue;
        }
    }
    return nullptr;
}

std::shared_ptr<ORV::SessionAPI> detachedSession(ORV::OrvaneDeviceVersionPair version,
                                                 std::span<const ORV::PackedStructView> catalogue) {
    return std::make_shared<ORV::SessionAPI>(
        std::make_unique<ORV::SessionAPI::Impl>(version, catalogue));
}

} // namespace vexa::host
