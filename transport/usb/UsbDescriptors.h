#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// Reading USB descriptors that came from a device. Everything here takes the bytes as
// untrusted: any length and any content, lengths that lie included, stays inside the given
// buffer.
namespace Pellix::UsbDescriptors {

inline constexpr uint8_t kDeviceDescriptorType = 1;
inline constexpr uint8_t kConfigurationDescriptorType = 2;
inline constexpr uint8_t kStringDescriptorType = 3;
inline constexpr uint8_t kInterfaceDescriptorType = 4;
inline constexpr size_t kDeviceDescriptorSize = 18;
inline constexpr size_t kConfigurationHeaderSize = 9;
inline constexpr size_t kInterfaceDescriptorSize = 9;

struct DeviceDescriptorFields {
    uint16_t bcdUSB = 0;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 0;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 0;
};

// The fields of a device descriptor; nullopt when fewer than 18 bytes are given.
std::optional<DeviceDescriptorFields> ParseDeviceDescriptor(std::span<const uint8_t> bytes);

// A configuration descriptor set made safe to hand to code that trusts wTotalLength:
// nullopt when shorter than the 9-byte header; bytes past wTotalLength are dropped, and a
// wTotalLength larger than the bytes present is lowered to the bytes present.
std::optional<std::vector<uint8_t>> NormaliseConfiguration(std::span<const uint8_t> bytes);

// The kernel's cached descriptors of a device (sysfs "descriptors"): the device descriptor
// followed by every configuration set. Configurations that do not fit are cut or dropped
// as NormaliseConfiguration does.
struct DescriptorBlob {
    std::vector<uint8_t> device;
    std::vector<std::vector<uint8_t>> configurations;
};
DescriptorBlob SplitDescriptorBlob(std::span<const uint8_t> blob);

// bConfigurationValue of a (normalised) configuration set.
uint8_t ConfigurationValue(std::span<const uint8_t> configuration);

struct InterfaceFields {
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
};

// The interface descriptors of a configuration set in the order they appear. With
// `firstSettingOnly`, each interface number is listed once, by its first descriptor (the
// alternate setting 0 of a well-formed set). The walk stops at a descriptor whose bLength
// is below 2 or runs past the end.
std::vector<InterfaceFields> ListInterfaces(std::span<const uint8_t> configuration,
                                            bool firstSettingOnly);

// A string descriptor reply (2-byte header, then UTF-16LE code units) as text: each code
// unit narrowed to its low byte, at most min(outSize - 1, 127) characters, NUL-terminated.
// Returns the characters written. outSize must be at least 1 and the reply at least 2
// bytes; an odd trailing byte is ignored.
size_t NarrowStringDescriptor(std::span<const uint8_t> reply, char* out, size_t outSize);

// The language IDs of a string descriptor 0 reply, at most maxCount. Returns the count.
size_t LanguageIds(std::span<const uint8_t> reply, uint16_t* out, size_t maxCount);

// A string descriptor for `text` as a device sends it. bLength saturates at 255 while the
// body keeps every code unit (devices that send more than bLength say exist).
std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text);

// The location ID: bus number in the top byte, then one nibble per port from the root
// hub down (at most six levels), the form other platforms use. A path with a port above 15
// gets a form of its own that no nibble path has, so the ID stays unique and stable per
// physical port (see the definition).
uint32_t LocationId(uint8_t busNumber, std::span<const uint8_t> portPath);

} // namespace Pellix::UsbDescriptors
