#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceConf.h>

#include <array>
#include <cstddef>

namespace ORV {

// The device models of the family. The first four values are the kinds of simulated
// devices and are fixed; the others only name the remaining models.
enum class VexaDevicesEnum : int {
    VexaZeta = 0,
    VexaDelta2 = 1,
    VexaEpsilon2 = 2,
    VexaBeta2 = 3,
    VexaAlpha = 4,
    VexaBeta = 5,
    VexaGamma = 6,
    VexaDelta = 7,
    VexaEpsilon = 8,
};

// The slot of each model in the configuration table; the device factory walks the model
// sets in this order and the first set that accepts an identity decides its model.
enum class VexaModelSlot : std::size_t {
    VexaZeta = 1,
    VexaDelta2 = 2,
    VexaEpsilon2 = 3,
    VexaBeta2 = 4,
    VexaAlpha = 5,
    VexaBeta = 6,
    VexaDelta = 7,
    VexaEpsilon = 8,
    VexaGamma = 9,
};

inline constexpr std::size_t kVexaModelSlotCount = 9;

// The vendor/product sets of the family, built while the library loads and never changed:
//   [0]       the family set: every product of the family's three vendor IDs;
//   [3k - 2]  slot k's pairs in application mode;
//   [3k - 1]  slot k's pairs in DFU (firmware-update) mode;
//   [3k]      slot k's model set: the application-mode pairs followed by the DFU-mode pairs.
// The values are documented in docs/device-ids.md.
extern VEXAAPI_EXPORT const std::array<OrvaneDeviceConf, 28> vexaModelConfigurations;

inline const OrvaneDeviceConf& vexaFamilySet() {
    return vexaModelConfigurations[0];
}

inline const OrvaneDeviceConf& vexaApplicationModeSet(VexaModelSlot slot) {
    return vexaModelConfigurations[3 * static_cast<std::size_t>(slot) - 2];
}

inline const OrvaneDeviceConf& vexaDfuModeSet(VexaModelSlot slot) {
    return vexaModelConfigurations[3 * static_cast<std::size_t>(slot) - 1];
}

inline const OrvaneDeviceConf& vexaModelSet(VexaModelSlot slot) {
    return vexaModelConfigurations[3 * static_cast<std::size_t>(slot)];
}

} // namespace ORV
