#pragma once

#include "transport/usb/emulation/EmulatedUsbDevice.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ORV::Emulation {

// Where a USB device sits: its bus and the hub ports from the root hub down.
struct UsbPortPath {
    uint8_t bus = 0;
    std::vector<uint8_t> ports;

    // From a location ID in the macOS form (bus in the top byte, then one nibble per hub
    // port until a zero nibble). Nothing when the bus or the first port is 0.
    static std::optional<UsbPortPath> fromLocationId(uint32_t locationId);
    uint32_t locationId() const;

    // Kernel names: "1-2.3" for the device, "2.3" for its devpath attribute, "usb1" for the
    // root hub (no ports).
    std::string sysName() const;
    std::string devPath() const;
    UsbPortPath parent() const;
};

// One interface of the active configuration, alternate setting 0, as sysfs lists it.
struct UsbInterfaceSummary {
    uint8_t number = 0;
    uint8_t numEndpoints = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    uint8_t iInterface = 0;
};

// The alternate-0 interface descriptors of a configuration descriptor set. A malformed set
// (zero or overlong descriptor lengths) ends the walk; nothing is read outside the span.
std::vector<UsbInterfaceSummary> summarizeInterfaces(std::span<const uint8_t> configuration);

// What the kernel's audio driver binds to: audio control and streaming interfaces.
bool isKernelAudioInterface(const UsbInterfaceSummary& interface);

// A device node in the testbed: everything the umockdev record of a usb_device needs.
struct UsbDeviceRecordInput {
    std::string sysPath; // /devices/...
    std::string devNode; // /dev/bus/usb/BBB/DDD
    UsbPortPath path;
    uint8_t deviceNumber = 0;
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configuration;
    UsbSpeed speed = UsbSpeed::High;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> serial;
};

// umockdev record text ("P:", "N:", "E:", "A:", "H:" lines) for a usb_device, and for each
// of its interfaces a usb_interface child (bound to the kernel's audio driver when asked).
std::string usbDeviceRecord(const UsbDeviceRecordInput& input);
std::vector<std::string> usbInterfaceRecords(const UsbDeviceRecordInput& input,
                                             const std::vector<UsbInterfaceSummary>& interfaces,
                                             bool kernelAudioDriver);
// Path of the sysfs node of interface `number` below the device.
std::string usbInterfaceSysPath(const UsbDeviceRecordInput& input, uint8_t number);

} // namespace ORV::Emulation
