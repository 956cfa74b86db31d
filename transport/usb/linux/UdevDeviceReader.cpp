/*
 * Builds LinuxDeviceNode records from udev usb_device entries, using sysfs attributes and the
 * kernel's cached descriptors file, and fills their registry properties. Small helpers parse sysfs
 * numbers strictly, turn a sysname into a hub port path, and turn a speed string into a code.
 * ReadArrivalState asks udev afresh whether a node's device is still there and how long ago it was
 * set up, and ReadRemovedDeviceProperties recovers identity from a removal uevent's properties.
 */
#include "transport/usb/linux/UdevDeviceReader.h"

#include "transport/usb/UsbDescriptors.h"
#include "transport/usb/UsbRegistryKeys.h"

#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <libudev.h>

namespace Pellix {

namespace Keys = RegistryKeys;
namespace Desc = UsbDescriptors;

namespace {

// Surrounding whitespace is trimmed, and the rest must be all number: "0bda\n" in base 16 gives
// 0x0bda, while "12a" in base 10, an empty string or null gives nothing.
template <typename T> std::optional<T> ParseNumber(const char* text, int base) {
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned> Attribute(udev_device* device, const char* name, int base) {
    return ParseNumber<unsigned>(udev_device_get_sysattr_value(device, name), base);
}

// A missing file gives an empty vector, which SplitDescriptorBlob receives like any other.
std::vector<uint8_t> ReadDescriptorsFile(const std::string& syspath) {
    std::ifstream in(syspath + "/descriptors", std::ios::binary);
    if (!in) {
        return {};
    }
    // The kernel caches at most a few kilobytes per device; a larger file is not believed.
    constexpr size_t kLimit = 64 * 1024;
    std::vector<uint8_t> bytes;
    char chunk[4096];
    // The size is checked before each 4 KiB read, so the vector can pass 64 KiB by part of a
    // chunk; the resize below trims it back.
    while (in && bytes.size() < kLimit) {
        in.read(chunk, sizeof chunk);
        bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    }
    if (bytes.size() > kLimit) {
        bytes.resize(kLimit);
    }
    return bytes;
}

// An absent attribute sets no key; a present one is stored without its trailing newlines.
void PutString(PropertyDictionary& p, const char* key, udev_device* device, const char* attr) {
    if (const char* value = udev_device_get_sysattr_value(device, attr)) {
        std::string_view text(value);
        while (!text.empty() && text.back() == '\n') {
            text.remove_suffix(1);
        }
        p.setString(key, std::string(text));
    }
}

} // namespace

std::optional<std::vector<uint8_t>> PortPathFromSysname(std::string_view sysname) {
    // "usb2" is a root hub and gives an empty path; "usb" alone or "usbx" falls through to the
    // dash check and fails there.
    if (sysname.rfind("usb", 0) == 0 && sysname.size() > 3 &&
        ParseNumber<unsigned>(std::string(sysname.substr(3)).c_str(), 10)) {
        return std::vector<uint8_t>{};
    }
    const auto dash = sysname.find('-');
    // A name with a colon, such as "1-4:1.0", is an interface, not a device.
    if (dash == std::string_view::npos || dash == 0 ||
        sysname.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<uint8_t> ports;
    std::string_view rest = sysname.substr(dash + 1);
    while (true) {
        const auto dot = rest.find('.');
        // "1-4.2" leaves "4.2" and gives {4, 2}. Every part must parse and be 0 to 255, and the
        // bus number before the dash is not checked.
        auto port = ParseNumber<unsigned>(std::string(rest.substr(0, dot)).c_str(), 10);
        if (!port || *port > 255) {
            return std::nullopt;
        }
        ports.push_back(static_cast<uint8_t>(*port));
        if (dot == std::string_view::npos) {
            break;
        }
        rest = rest.substr(dot + 1);
    }
    return ports;
}

std::optional<uint8_t> SpeedCodeFromSysfs(std::string_view mbps) {
    while (!mbps.empty() && (mbps.back() == '\n' || mbps.back() == ' ')) {
        mbps.remove_suffix(1);
    }
    if (mbps == "1.5") {
        return 0;
    }
    if (mbps == "12") {
        return 1;
    }
    if (mbps == "480") {
        return 2;
    }
    if (mbps == "5000") {
        return 3;
    }
    // 10000 and 20000 Mbit/s share code 4; any other rate gives nothing and leaves the speed key
    // unset.
    if (mbps == "10000" || mbps == "20000") {
        return 4;
    }
    return std::nullopt;
}

std::shared_ptr<LinuxDeviceNode> ReadUdevUsbDevice(udev_device* device) {
    const char* devtype = udev_device_get_devtype(device);
    const char* syspath = udev_device_get_syspath(device);
    if (devtype == nullptr || std::strcmp(devtype, "usb_device") != 0 || syspath == nullptr) {
        return nullptr;
    }
    auto bus = Attribute(device, "busnum", 10);
    auto address = Attribute(device, "devnum", 10);
    // Both must fit the 8-bit fields that libusb matching uses in OpenOnce.
    if (!bus || !address || *bus > 255 || *address > 255) {
        return nullptr;
    }
    auto node = std::make_shared<LinuxDeviceNode>();
    node->syspath = syspath;
    node->key = syspath;
    node->busNumber = static_cast<uint8_t>(*bus);
    node->deviceAddress = static_cast<uint8_t>(*address);
    node->descriptors = Desc::SplitDescriptorBlob(ReadDescriptorsFile(node->syspath));
    // A missing attribute gives configuration 0.
    node->activeConfiguration =
        static_cast<uint8_t>(Attribute(device, "bConfigurationValue", 10).value_or(0));

    auto& p = node->properties;
    // A parsed cached device descriptor supplies the full identity; otherwise only vendor, product
    // and release come from the hexadecimal sysfs attributes, and the class keys stay unset.
    if (auto f = Desc::ParseDeviceDescriptor(node->descriptors.device)) {
        p.setNumber(Keys::kVendorId, f->idVendor);
        p.setNumber(Keys::kProductId, f->idProduct);
        p.setNumber(Keys::kReleaseNumber, f->bcdDevice);
        p.setNumber(Keys::kDeviceClassCode, f->bDeviceClass);
        p.setNumber(Keys::kDeviceSubClass, f->bDeviceSubClass);
        p.setNumber(Keys::kDeviceProtocol, f->bDeviceProtocol);
        p.setNumber(Keys::kNumConfigurations, f->bNumConfigurations);
    } else {
        // No cached descriptors: the identity sysfs shows.
        if (auto v = Attribute(device, "idVendor", 16)) {
            p.setNumber(Keys::kVendorId, *v);
        }
        if (auto v = Attribute(device, "idProduct", 16)) {
            p.setNumber(Keys::kProductId, *v);
        }
        if (auto v = Attribute(device, "bcdDevice", 16)) {
            p.setNumber(Keys::kReleaseNumber, *v);
        }
    }
    p.setNumber(Keys::kBusNumber, node->busNumber);
    p.setNumber(Keys::kDeviceAddress, node->deviceAddress);
    const char* sysname = udev_device_get_sysname(device);
    auto ports = sysname ? PortPathFromSysname(sysname) : std::nullopt;
    // A sysname that gives no port path is located as if it were the bus's root hub.
    p.setNumber(Keys::kLocationId,
                Desc::LocationId(node->busNumber, ports.value_or(std::vector<uint8_t>{})));
    if (const char* speed = udev_device_get_sysattr_value(device, "speed")) {
        if (auto code = SpeedCodeFromSysfs(speed)) {
            p.setNumber(Keys::kDeviceSpeed, *code);
        }
    }
    PutString(p, Keys::kSerialNumberString, device, "serial");
    PutString(p, Keys::kProductString, device, "product");
    PutString(p, Keys::kVendorString, device, "manufacturer");
    return node;
}

ArrivalState ReadArrivalState(const LinuxDeviceNode& node, std::chrono::microseconds window) {
    udev* context = udev_new();
    if (context == nullptr) {
        return ArrivalState::Settled; // cannot tell: no reason to wait
    }
    // Stays Gone when the syspath no longer resolves or now carries a different device number.
    ArrivalState state = ArrivalState::Gone;
    if (udev_device* device = udev_device_new_from_syspath(context, node.syspath.c_str())) {
        // A device number is given out once per plug-in on a bus: another number at the
        // same path is another device.
        if (Attribute(device, "devnum", 10) == std::optional<unsigned>(node.deviceAddress)) {
            const auto since = udev_device_get_usec_since_initialized(device);
            // With a 3 s window, a device set up 1.2 s ago is JustArrived and one set up 5 s ago
            // is Settled; 0 means udev has not finished, so it counts as arrived.
            state = since == 0 || std::chrono::microseconds(since) < window
                        ? ArrivalState::JustArrived
                        : ArrivalState::Settled;
        }
        udev_device_unref(device);
    }
    udev_unref(context);
    return state;
}

PropertyDictionary ReadRemovedDeviceProperties(udev_device* device) {
    PropertyDictionary p;
    // PRODUCT is "vid/pid/bcdDevice" in hexadecimal without leading zeros.
    if (const char* product = udev_device_get_property_value(device, "PRODUCT")) {
        std::string_view text(product);
        const char* keys[] = {Keys::kVendorId, Keys::kProductId, Keys::kReleaseNumber};
        for (const char* key : keys) {
            const auto slash = text.find('/');
            // "bda/8153/3100" gives vendor 0xbda, product 0x8153 and release 0x3100. A part that
            // does not parse is skipped, but the later parts keep their keys, and parts after the
            // third are ignored.
            if (auto v = ParseNumber<unsigned>(std::string(text.substr(0, slash)).c_str(), 16)) {
                p.setNumber(key, *v);
            }
            if (slash == std::string_view::npos) {
                break;
            }
            text = text.substr(slash + 1);
        }
    }
    // A missing property is null, and ParseNumber turns that into nothing, so the key is simply
    // left unset.
    if (auto bus = ParseNumber<unsigned>(udev_device_get_property_value(device, "BUSNUM"), 10)) {
        p.setNumber(Keys::kBusNumber, *bus);
    }
    if (auto dev = ParseNumber<unsigned>(udev_device_get_property_value(device, "DEVNUM"), 10)) {
        p.setNumber(Keys::kDeviceAddress, *dev);
    }
    return p;
}

} // namespace Pellix
