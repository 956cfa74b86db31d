#pragma once

#include <VexaHost/Version.h>

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::host {

// The message catalogues the library carries, by model and API version.
struct ModelCatalogue {
    std::string_view model;
    // Oldest version first.
    std::vector<std::pair<ORV::OrvaneDeviceVersionPair, std::span<const ORV::PackedStructView>>>
        versions;
};

// Every model of the family, in the order the device factory tries them.
const std::vector<ModelCatalogue>& modelCatalogues();
// The model named `name` (any case), or null.
const ModelCatalogue* findModelCatalogue(std::string_view name);

// A session over a catalogue with no device behind it: every value reads as zero, but
// keys, limits, enumerations and descriptions are those of the model.
std::shared_ptr<ORV::SessionAPI> detachedSession(ORV::OrvaneDeviceVersionPair version,
                                                 std::span<const ORV::PackedStructView> catalogue);

} // namespace vexa::host
