#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/PackedStructView.h>

#include <array>
#include <span>
#include <utility>

namespace ORV {

// One entry of a model's known_apis table: the API version a device reports and the
// message catalogue that describes it. Catalogues are static, so the span stays valid for
// the life of the process.
using KnownApi = std::pair<OrvaneDeviceVersionPair, std::span<const PackedStructView>>;

} // namespace ORV
