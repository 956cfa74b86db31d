#include <VexaAPI/VexaModelConfigurations.h>

#include <cstdint>

// Vendor and product IDs of the family (docs/device-ids.md says the same):
//
//   vendor A 0x35F0  family set only
//   vendor B 0x35F1  second-generation interfaces (slots 1-3)
//   vendor C 0x35F2  every model
//
//   slot  model          vendors  application mode  DFU mode
//   1     VexaZeta       B, C     0x0110            0x011F
//   2     VexaDelta2     B, C     0x0120            0x012F
//   3     VexaEpsilon2   B, C     0x0130            0x013F
//   4     VexaBeta2      C        0x0140            0x014F
//   5     VexaAlpha      C        0x0150            0x015F
//   6     VexaBeta       C        0x0160            0x016F
//   7     VexaDelta      C        0x0170            0x017F
//   8     VexaEpsilon    C        0x0180            0x018F
//   9     VexaGamma      C        0x0190            0x019F
//
// A model's product ID is 0x01k0 in application mode and 0x01kF in DFU mode, k being its
// slot. The first subset of a slot holds the application-mode pairs, the second the
// DFU-mode pairs, so that a device that restarts into DFU mode is still found by its
// model set.

namespace ORV {

namespace {

constexpr uint16_t kVendorA = 0x35F0;
constexpr uint16_t kVendorB = 0x35F1;
constexpr uint16_t kVendorC = 0x35F2;

constexpr uint16_t applicationPid(std::size_t slot) {
    return static_cast<uint16_t>(0x0100 | (slot << 4));
}

constexpr uint16_t dfuPid(std::size_t slot) {
    return static_cast<uint16_t>(applicationPid(slot) | 0x000F);
}

// Slots 1-3 appear under vendors B and C, the others under C alone.
OrvaneDeviceConf subset(std::size_t slot, uint16_t pid) {
    using Pair = OrvaneDeviceConf::Pair;
    if (slot <= static_cast<std::size_t>(VexaModelSlot::VexaEpsilon2)) {
        return OrvaneDeviceConf{Pair{kVendorB, pid}, Pair{kVendorC, pid}};
    }
    return OrvaneDeviceConf{Pair{kVendorC, pid}};
}

std::array<OrvaneDeviceConf, 28> buildConfigurations() {
    using Pair = OrvaneDeviceConf::Pair;
    std::array<OrvaneDeviceConf, 28> sets;
    sets[0] = OrvaneDeviceConf{Pair{kVendorA, OrvaneDeviceConf::kAnyProduct},
                               Pair{kVendorB, OrvaneDeviceConf::kAnyProduct},
                               Pair{kVendorC, OrvaneDeviceConf::kAnyProduct}};
    for (std::size_t slot = 1; slot <= kVexaModelSlotCount; ++slot) {
        sets[3 * slot - 2] = subset(slot, applicationPid(slot));
        sets[3 * slot - 1] = subset(slot, dfuPid(slot));
        sets[3 * slot] = OrvaneDeviceConf{sets[3 * slot - 2], sets[3 * slot - 1]};
    }
    return sets;
}

} // namespace

// Built with the catalogues, ahead of the library's other static objects, so that a static
// table elsewhere may copy a set while the library loads.
const std::array<OrvaneDeviceConf, 28> vexaModelConfigurations __attribute__((init_priority(101))) =
    buildConfigurations();

} // namespace ORV
