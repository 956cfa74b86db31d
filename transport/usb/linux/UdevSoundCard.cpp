/*
 * Maps a USB device to the number of the sound card its audio driver created. Each call makes its
 * own udev context and enumerates subsystem "sound" devices named "card*". For each card it parses
 * the number from the sysname and checks that the card's parent is a USB interface whose own
 * parent has the given syspath. It stops at the first match and releases every handle on every
 * path.
 */
#include "transport/usb/linux/UdevSoundCard.h"

#include <libudev.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace Pellix {

// Accepts only "card" followed by decimal digits and nothing more: "card12" gives 12, while "card"
// and "card3a" give nothing. from_chars rejects a leading sign or space, and an out-of-range
// number fails with a non-empty errc.
std::optional<unsigned> SoundCardNumber(const char* sysname) {
    if (sysname == nullptr) {
        return std::nullopt;
    }
    std::string_view name(sysname);
    constexpr std::string_view kPrefix = "card";
    if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) {
        return std::nullopt;
    }
    name.remove_prefix(kPrefix.size());
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
    if (ec != std::errc() || end != name.data() + name.size()) {
        return std::nullopt;
    }
    return number;
}

namespace {

// Both the subsystem and the devtype must be present and must match; a missing value counts as no
// match.
bool IsUsbInterface(udev_device* device) {
    const char* subsystem = udev_device_get_subsystem(device);
    const char* devtype = udev_device_get_devtype(device);
    return subsystem != nullptr && devtype != nullptr && std::strcmp(subsystem, "usb") == 0 &&
           std::strcmp(devtype, "usb_interface") == 0;
}

// Whether the card sits directly under an interface of the device at `deviceSyspath`.
bool BelongsToDevice(udev_device* card, const std::string& deviceSyspath) {
    // Parents are owned by their child: no unref.
    udev_device* interface = udev_device_get_parent(card);
    // A card whose direct parent is not a USB interface is rejected before any syspath is
    // compared.
    if (interface == nullptr || !IsUsbInterface(interface)) {
        return false;
    }
    udev_device* device = udev_device_get_parent(interface);
    const char* syspath = device != nullptr ? udev_device_get_syspath(device) : nullptr;
    // An exact string comparison, so a syspath that merely shares a prefix, such as that of a
    // sibling port, does not match.
    return syspath != nullptr && deviceSyspath == syspath;
}

} // namespace

std::optional<unsigned> FindSoundCardOfUsbDevice(const std::string& deviceSyspath) {
    std::optional<unsigned> found;
    udev* context = udev_new();
    if (context == nullptr) {
        return found;
    }
    udev_enumerate* enumerate = udev_enumerate_new(context);
    // The calls short-circuit: if any setup step fails, the loop is skipped, `found` stays empty,
    // and the cleanup below still runs.
    if (enumerate != nullptr && udev_enumerate_add_match_subsystem(enumerate, "sound") >= 0 &&
        udev_enumerate_add_match_sysname(enumerate, "card*") >= 0 &&
        udev_enumerate_scan_devices(enumerate) >= 0) {
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
            udev_device* card =
                udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (card == nullptr) {
                continue; // gone between the scan and now
            }
            const auto number = SoundCardNumber(udev_device_get_sysname(card));
            if (number && BelongsToDevice(card, deviceSyspath)) {
                found = number;
            }
            udev_device_unref(card);
            // The break comes after the unref so that the matching card is not leaked.
            if (found) {
                break;
            }
        }
    }
    // Null here when udev_enumerate_new itself failed.
    if (enumerate != nullptr) {
        udev_enumerate_unref(enumerate);
    }
    udev_unref(context);
    return found;
}

} // namespace Pellix
