#pragma once

#include <cstdint>

namespace Pellix {

// One vendor/product filter entry; a pid of kAnyProduct matches every product of the vendor.
// Packed as 32 bits with the vid in the low half.
struct TbUsbVidPid {
    static constexpr uint16_t kAnyProduct = 0xFFFF;

    uint16_t vid = 0;
    uint16_t pid = 0;

    bool Accepts(uint16_t vendor, uint16_t product) const {
        return vid == vendor && (pid == product || pid == kAnyProduct);
    }
    bool operator==(const TbUsbVidPid&) const = default;
};
static_assert(sizeof(TbUsbVidPid) == 4);

} // namespace Pellix
