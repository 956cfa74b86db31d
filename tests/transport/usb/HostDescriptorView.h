#pragma once

// What a host of the family reads from a configuration descriptor set: the walk the native
// backend does to choose interfaces, clock and framing. Tests use it to check that what an
// emulated device reports leads a host to the framing the device speaks.

#include "transport/usb/emulation/EmulatedUsbDevice.h"
#include "transport/usb/emulation/MessageFraming.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ORV::Emulation::Testing {

struct HostDescriptorView {
    bool isUac1 = false;
    uint8_t vendorInterface = 0;
    bool legacyVendorSubclass = false;
    uint8_t dfuInterface = 4;
    uint8_t clockSourceId = 5;
    std::optional<std::array<uint8_t, 9>> dfuFunctional;
    unsigned interfaceDescriptors = 0;
    bool walkEndedExactly = false;

    static HostDescriptorView parse(std::span<const uint8_t> config) {
        HostDescriptorView v;
        size_t total = config.size() >= 4 ? size_t(config[2] | config[3] << 8) : 0;
        total = std::min(total, config.size());
        size_t offset = 0;
        while (offset < total && total - offset >= 2) {
            const uint8_t len = config[offset];
            const uint8_t type = config[offset + 1];
            if (len == 0) {
                return v;
            }
            const size_t remaining = total - offset;
            if (type == 4 && remaining >= 9) {
                ++v.interfaceDescriptors;
                const uint8_t number = config[offset + 2];
                const uint8_t cls = config[offset + 5];
                const uint8_t sub = config[offset + 6];
                const uint8_t proto = config[offset + 7];
                if (cls == 1 && sub == 1) {
                    v.isUac1 = proto != 0x20;
                }
                if (cls == 0xFF) {
                    v.legacyVendorSubclass = sub > 0xEF;
                    v.vendorInterface = number;
                }
                if (cls == 0xFE && sub == 1) {
                    v.dfuInterface = number;
                    if (remaining - len >= 9) {
                        std::array<uint8_t, 9> f{};
                        std::copy_n(config.begin() + std::ptrdiff_t(offset + len), 9, f.begin());
                        v.dfuFunctional = f;
                        offset += len + 9;
                        continue;
                    }
                    return v;
                }
            } else if (type == 0x24 && len >= 4 && remaining >= 4 && config[offset + 2] == 0x0A) {
                v.clockSourceId = config[offset + 3];
            }
            offset += len;
        }
        v.walkEndedExactly = offset == total && total == config.size();
        return v;
    }

    // The framing the native backend chooses for this descriptor set and bus speed.
    MessageFraming chosenFraming(UsbSpeed speed) const {
        if (isUac1) {
            return MessageFraming::LegacyUac1;
        }
        if (speed == UsbSpeed::Full || legacyVendorSubclass) {
            return MessageFraming::LegacyUac2;
        }
        return MessageFraming::Mk2;
    }
};

} // namespace ORV::Emulation::Testing
