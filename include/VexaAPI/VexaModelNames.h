#pragma once

#include <VexaAPI/VexaModelConfigurations.h>

#include <array>
#include <string_view>
#include <utility>

namespace ORV {

// Each model's name beside its slot, in the factory's walk order: a vendor/product pair that
// two model sets list belongs to the earlier one.
inline constexpr std::array<std::pair<VexaModelSlot, std::string_view>, kVexaModelSlotCount>
    kVexaModelNames{{
        {VexaModelSlot::VexaZeta, "VexaZeta"},
        {VexaModelSlot::VexaDelta2, "VexaDelta2"},
        {VexaModelSlot::VexaEpsilon2, "VexaEpsilon2"},
        {VexaModelSlot::VexaBeta2, "VexaBeta2"},
        {VexaModelSlot::VexaAlpha, "VexaAlpha"},
        {VexaModelSlot::VexaBeta, "VexaBeta"},
        {VexaModelSlot::VexaDelta, "VexaDelta"},
        {VexaModelSlot::VexaEpsilon, "VexaEpsilon"},
        {VexaModelSlot::VexaGamma, "VexaGamma"},
    }};

} // namespace ORV
