#pragma once

#include <VexaAPI/VexaModelConfigurations.h>

#include <cstdint>

namespace ORV {

// How a model's devices take new firmware, as their DFU functional descriptor declares it
// in both modes. The second generation is manifestation tolerant: it answers after it has
// written the image and waits for the host to reset it into the application. The first
// generation is not: it writes the image, then leaves the bus by itself (will detach).
// Emulated devices declare these attributes, and the fwupd quirk file is generated from
// them, so a host learns from either what the hardware does.
struct VexaModelDfuTraits {
    // bmAttributes: bit 0 can download, 1 can upload, 2 manifestation tolerant, 3 will detach.
    uint8_t attributes = 0;
    uint16_t transferSize = 0;

    static constexpr uint8_t kCanDownload = 0x01;
    static constexpr uint8_t kCanUpload = 0x02;
    static constexpr uint8_t kManifestationTolerant = 0x04;
    static constexpr uint8_t kWillDetach = 0x08;

    bool manifestationTolerant() const { return (attributes & kManifestationTolerant) != 0; }
    bool willDetach() const { return (attributes & kWillDetach) != 0; }
};

VexaModelDfuTraits vexaModelDfuTraits(VexaModelSlot slot);

} // namespace ORV
