#pragma once

#include <VexaAPI/TStatus.h>

#include <array>
#include <cstdint>
#include <span>

namespace Pellix {

// The DFU functional descriptor (type 0x21) as the device sent it: its first nine bytes,
// zero where the device sent fewer.
struct DfuFunctionalDescriptor {
    static constexpr uint8_t kDescriptorType = 0x21;
    static constexpr size_t kSize = 9;

    std::array<uint8_t, kSize> bytes{};

    uint8_t bLength() const { return bytes[0]; }
    uint8_t bDescriptorType() const { return bytes[1]; }
    uint8_t bmAttributes() const { return bytes[2]; }
    uint16_t wDetachTimeOut() const { return Le16(3); }
    uint16_t wTransferSize() const { return Le16(5); }
    uint16_t bcdDFUVersion() const { return Le16(7); }

    bool CanDownload() const { return (bmAttributes() & 0x01) != 0; }
    bool CanUpload() const { return (bmAttributes() & 0x02) != 0; }
    bool ManifestationTolerant() const { return (bmAttributes() & 0x04) != 0; }
    bool WillDetach() const { return (bmAttributes() & 0x08) != 0; }

private:
    uint16_t Le16(size_t at) const {
        return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
    }
};

// Finds the functional descriptor of interface `interfaceNumber` in a configuration
// descriptor set (wTotalLength bytes, as the device sent them): the first descriptor of type
// 0x21 after the alternate setting 0 of that interface. Every length is untrusted: a set
// shorter than 2 bytes, a descriptor with bLength below 2 or one reaching past the end gives
// TSTATUS_FAILED, as does a set without the descriptor. Nothing outside `configuration` is
// read.
TSTATUS FindDfuFunctionalDescriptor(std::span<const uint8_t> configuration, uint8_t interfaceNumber,
                                    DfuFunctionalDescriptor& out);

} // namespace Pellix
