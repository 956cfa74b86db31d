#pragma once

// Registry classes and property keys of USB devices and interfaces. The names are those
// that hosts of this family know from the macOS registry; every implementation of the USB
// seam fills its property dictionaries under them.
namespace Pellix::RegistryKeys {

inline constexpr const char* kDeviceClass = "IOUSBDevice";
inline constexpr const char* kInterfaceClass = "IOUSBInterface";

// Numbers of devices and interfaces alike (an interface carries its device's identity).
inline constexpr const char* kVendorId = "idVendor";
inline constexpr const char* kProductId = "idProduct";
inline constexpr const char* kReleaseNumber = "bcdDevice";
inline constexpr const char* kLocationId = "locationID";
// Numbers of devices.
inline constexpr const char* kDeviceClassCode = "bDeviceClass";
inline constexpr const char* kDeviceSubClass = "bDeviceSubClass";
inline constexpr const char* kDeviceProtocol = "bDeviceProtocol";
inline constexpr const char* kNumConfigurations = "bNumConfigurations";
inline constexpr const char* kDeviceSpeed = "Device Speed"; // 0 low, 1 full, 2 high, 3 super
inline constexpr const char* kBusNumber = "USB Bus Number";
inline constexpr const char* kDeviceAddress = "USB Address";
// Strings of devices (absent when the device has no such string).
inline constexpr const char* kSerialNumberString = "kUSBSerialNumberString";
inline constexpr const char* kProductString = "kUSBProductString";
inline constexpr const char* kVendorString = "kUSBVendorString";
// Numbers of interfaces.
inline constexpr const char* kConfigurationValue = "bConfigurationValue";
inline constexpr const char* kInterfaceNumber = "bInterfaceNumber";
inline constexpr const char* kAlternateSetting = "bAlternateSetting";
inline constexpr const char* kInterfaceClassCode = "bInterfaceClass";
inline constexpr const char* kInterfaceSubClass = "bInterfaceSubClass";
inline constexpr const char* kInterfaceProtocol = "bInterfaceProtocol";

} // namespace Pellix::RegistryKeys
