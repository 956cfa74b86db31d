#pragma once

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vexactl {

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

// "2.3"
std::string versionText(const ORV::OrvaneDeviceVersionPair& version);
// "2.3" or "2.03" read as a version; nothing when the text is not MAJOR.MINOR.
std::optional<ORV::OrvaneDeviceVersionPair> parseVersionText(std::string_view text);

// A session over a catalogue with no device behind it: every value reads as zero, but
// keys, limits, enumerations and descriptions are those of the model.
std::shared_ptr<ORV::SessionAPI> detachedSession(ORV::OrvaneDeviceVersionPair version,
                                                 std::span<const ORV::PackedStructView> catalogue);

} // namespace vexactl
