#pragma once

#include "transport/usb/UsbRegistryOs.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

struct udev_device;

namespace Pellix {

// A USB device as sysfs describes it, plus what libusb needs to find it again.
struct LinuxDeviceNode final : UsbDeviceNode {
    std::string syspath;
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
};

// The node of a udev "usb_device"; null for anything else or for an entry without a bus
// number and device address. Reads sysfs attributes and the cached "descriptors" file;
// opens no device node.
std::shared_ptr<LinuxDeviceNode> ReadUdevUsbDevice(udev_device* device);

// Where the device a node was read from stands now. A listing is a snapshot: by the time a
// node is opened its device may have left (or another one taken its port), or it may have
// been set up long ago. Asked afresh at each open rather than kept in the node.
enum class ArrivalState {
    Gone,        // no longer at its sysfs path with its device number
    Settled,     // set up by udev longer than the window ago
    JustArrived, // set up less than the window ago, or udev has yet to finish
};
ArrivalState ReadArrivalState(const LinuxDeviceNode& node, std::chrono::microseconds window);

// What a removal uevent still tells about the device: identity from PRODUCT, bus number
// and address.
PropertyDictionary ReadRemovedDeviceProperties(udev_device* device);

// The hub port path of a USB device from its sysfs name ("1-4.2" gives {4, 2}; a root
// hub "usb1" gives {}); nullopt for a name that is neither.
std::optional<std::vector<uint8_t>> PortPathFromSysname(std::string_view sysname);

// The speed code (0 low, 1 full, 2 high, 3 super, 4 super plus) of sysfs "speed" in Mbit/s.
std::optional<uint8_t> SpeedCodeFromSysfs(std::string_view mbps);

} // namespace Pellix
