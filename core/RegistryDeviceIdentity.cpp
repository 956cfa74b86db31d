/*
 * Reads a device identity from a registry property dictionary, and lists the attached devices a
 * configuration accepts. The reader checks the vendor and product numbers, the serial string's
 * presence, length and ASCII range, and then the configuration. The optional form wraps it, and
 * the lister visits each device of the active USB OS, keeping accepted identities in a reused
 * vector.
 */
#include "core/RegistryDeviceIdentity.h"

#include "transport/usb/UsbOsInstaller.h"
#include "transport/usb/UsbRegistryKeys.h"

#include <algorithm>

namespace ORV {

namespace {

// The serial is converted into a 255-byte buffer with its terminator.
constexpr size_t kSerialBufferSize = 255;

// Any byte at 0x80 or above is refused, so an accented serial fails; an empty serial passes.
bool isAscii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

bool readRegistryDeviceIdentity(const Pellix::PropertyDictionary& properties,
                                const OrvaneDeviceConf& conf, OrvaneDeviceID& out) {
    namespace Keys = Pellix::RegistryKeys;
    const auto vendor = properties.uint16(Keys::kVendorId);
    const auto product = properties.uint16(Keys::kProductId);
    const auto found = properties.entries().find(Keys::kSerialNumberString);
    const std::string* serial =
        found == properties.entries().end() ? nullptr : std::get_if<std::string>(&found->second);
    // A serial entry holding something other than a string counts as missing.
    if (!vendor || !product || serial == nullptr) {
        return false;
    }
    // 254 characters pass and 255 fail, which leaves room for the terminator in the 255-byte
    // buffer.
    if (serial->size() >= kSerialBufferSize || !isAscii(*serial)) {
        return false;
    }
    if (!conf.isVIDPIDCompatible(*vendor, *product)) {
        return false;
    }
    out.vid = *vendor;
    out.pid = *product;
    out.serialNumber.assign(*serial);
    return true;
}

std::optional<OrvaneDeviceID> registryDeviceIdentity(const Pellix::PropertyDictionary& properties,
                                                     const OrvaneDeviceConf& conf) {
    OrvaneDeviceID id;
    if (!readRegistryDeviceIdentity(properties, conf, id)) {
        return std::nullopt;
    }
    return id;
}

size_t listRegistryDevices(const OrvaneDeviceConf& conf, std::vector<OrvaneDeviceID>& out,
                           size_t count) {
    Pellix::ActiveUsbOs()->VisitDevices(
        [&](const std::string&, const Pellix::PropertyDictionary& properties) {
            // A slot is added only when count reaches the size, and a refused device leaves its
            // slot for the next one, so the size can exceed the count by one.
            if (count == out.size()) {
                out.emplace_back();
            }
            if (readRegistryDeviceIdentity(properties, conf, out[count])) {
                ++count;
            }
        });
    return count;
}

} // namespace ORV
