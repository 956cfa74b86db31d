#pragma once

#include "transport/usb/UsbDescriptors.h"

#include <cstdint>
#include <optional>

// How the Linux kernel treats the interfaces of a device that a program opened through
// usbfs, in the terms that both the Linux stack and the emulated one need.
namespace Pellix::KernelInterfaceRules {

// The audio-control and audio-streaming interfaces: the kernel's audio driver binds them
// wherever its module is loaded, and a program never takes them from it (that would remove
// the sound card under the user's audio server).
inline bool IsAudioDriverInterface(const UsbDescriptors::InterfaceFields& f) {
    return f.bInterfaceClass == 0x01 &&
           (f.bInterfaceSubClass == 0x01 || f.bInterfaceSubClass == 0x02);
}

// The interfaces the library claims before its first request to them: no kernel driver
// binds the vendor-specific and the DFU interface, and a claim made up front keeps them for
// this program for as long as it has the device open.
inline bool IsClaimedBeforeRequests(const UsbDescriptors::InterfaceFields& f) {
    const bool vendor = f.bInterfaceClass == 0xFF;
    const bool dfu = f.bInterfaceClass == 0xFE && f.bInterfaceSubClass == 0x01;
    return vendor || dfu;
}

// The interface that usbfs claims implicitly for a control request, if any: class and
// standard requests addressed to an interface (its number in the low byte of wIndex)
// claim it for the file they were sent on; vendor requests pass without a claim.
inline std::optional<uint8_t> ImplicitlyClaimedInterface(uint8_t bmRequestType, uint16_t wIndex) {
    constexpr uint8_t kTypeMask = 0x60;
    constexpr uint8_t kTypeVendor = 0x40;
    constexpr uint8_t kRecipientMask = 0x1F;
    constexpr uint8_t kRecipientInterface = 0x01;
    if ((bmRequestType & kTypeMask) == kTypeVendor ||
        (bmRequestType & kRecipientMask) != kRecipientInterface) {
        return std::nullopt;
    }
    return static_cast<uint8_t>(wIndex & 0xFF);
}

// The name sysfs shows for an interface that a program claimed through usbfs: no kernel
// driver of its own.
inline constexpr const char* kUsbfsDriver = "usbfs";

} // namespace Pellix::KernelInterfaceRules
