#include "core/RegistryDeviceIdentity.h"

#include "transport/usb/UsbRegistryKeys.h"

#include <algorithm>

namespace ORV {

namespace {

// The serial is converted into a 255-byte buffer with its terminator.
constexpr size_t kSerialBufferSize = 255;

bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

std::optional<OrvaneDeviceID> registryDeviceIdentity(const Pellix::PropertyDictionary& properties,
                                                     const OrvaneDeviceConf& conf) {
    namespace Keys = Pellix::RegistryKeys;
    const auto vendor = properties.uint16(Keys::kVendorId);
    const auto product = properties.uint16(Keys::kProductId);
    auto serial = properties.string(Keys::kSerialNumberString);
    if (!vendor || !product || !serial) {
        return std::nullopt;
    }
    if (serial->size() >= kSerialBufferSize || !isAscii(*serial)) {
        return std::nullopt;
    }
    if (!conf.isVIDPIDCompatible(*vendor, *product)) {
        return std::nullopt;
    }
    return OrvaneDeviceID{*vendor, *product, std::move(*serial)};
}

} // namespace ORV
