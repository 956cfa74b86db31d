#pragma once

#include <VexaHost/Error.h>

#include <VexaAPI/VexaAPI.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexa::host {

// A device of the family that is on the bus but whose device node this user may not open.
struct UnopenableDevice {
    std::string node; // /dev/bus/usb/BBB/DDD
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serial; // sysfs "serial"; empty when the device has none
};

// Where to look, and how to tell whether a node can be opened; tests give their own.
struct DeviceAccessProbe {
    std::string sysfsDevices = "/sys/bus/usb/devices";
    std::string deviceNodes = "/dev/bus/usb";
    // Whether the node opens for reading and writing; by default it is opened (and closed
    // at once), so that the answer is the one the library will get, also for root and
    // whatever the file mode says.
    std::function<bool(const std::string& node)> canOpen;
};

// The devices accepted by `conf` that sysfs lists but that cannot be opened (no udev rule,
// another user's seat). Reads sysfs only; opens nothing.
std::vector<UnopenableDevice> familyDevicesWithoutAccess(const ORV::OrvaneDeviceConf& conf,
                                                         const DeviceAccessProbe& probe = {});

// What to tell the user about such devices: that this user has no permission to open them,
// which they are and how to get access.
std::string permissionAdvice(const std::vector<UnopenableDevice>& devices);
// The fix in one line, for a device listed without access.
std::string permissionFix();
// The error for such devices (not empty): permission-denied with permissionAdvice() as the
// message, the first device's "node", every device's "nodes" and permissionFix() as "hint".
Error permissionError(const std::vector<UnopenableDevice>& devices,
                      ErrorCode code = ErrorCode::PermissionDenied);

} // namespace vexa::host
