/*
 * Names the model of a device identity for display. Simulated identities, marked by the dummy
 * vendor ID, are named by the top four bits of their product ID. Any other identity takes the name
 * of the first model slot whose set accepts its vendor and product IDs.
 */
#include "tools/vexactl/DeviceModelName.h"

#include <VexaAPI/DummyDeviceCatalogue.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <array>
#include <string_view>

namespace vexactl {

namespace {

// In slot order.
constexpr std::array<std::string_view, ORV::kVexaModelSlotCount> kSlotNames = {
    "VexaZeta", "VexaDelta2", "VexaEpsilon2", "VexaBeta2", "VexaAlpha",
    "VexaBeta", "VexaDelta",  "VexaEpsilon",  "VexaGamma"};

// By simulated kind.
constexpr std::array<std::string_view, 4> kSimulatedNames = {"VexaZeta", "VexaDelta2",
                                                             "VexaEpsilon2", "VexaBeta2"};

} // namespace

std::string deviceModelName(const ORV::OrvaneDeviceID& id) {
    if (id.vid == ORV::kDummyVendorId) {
        // The top four bits of the PID select the kind: PID 0x1005 gives kind 1, "VexaDelta2
        // (simulated)". Kinds 4 to 15 are unknown.
        const size_t kind = id.pid >> 12;
        return kind < kSimulatedNames.size() ? std::string(kSimulatedNames[kind]) + " (simulated)"
                                             : "unknown (simulated)";
    }
    // Slots are numbered from 1, hence the index slot - 1. Walking them in order makes the first
    // accepting slot win when several sets accept the same pair.
    for (size_t slot = 1; slot <= ORV::kVexaModelSlotCount; ++slot) {
        if (ORV::vexaModelSet(static_cast<ORV::VexaModelSlot>(slot))
                .isVIDPIDCompatible(id.vid, id.pid)) {
            return std::string(kSlotNames[slot - 1]);
        }
    }
    return "unknown";
}

} // namespace vexactl
