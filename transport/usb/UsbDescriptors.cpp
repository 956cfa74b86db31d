#include "transport/usb/UsbDescriptors.h"

#include <algorithm>
#include <set>

namespace Pellix::UsbDescriptors {

namespace {
uint16_t le16(std::span<const uint8_t> bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}
} // namespace

std::optional<DeviceDescriptorFields> ParseDeviceDescriptor(std::span<const uint8_t> bytes) {
    if (bytes.size() < kDeviceDescriptorSize) {
        return std::nullopt;
    }
    DeviceDescriptorFields f;
    f.bcdUSB = le16(bytes, 2);
    f.bDeviceClass = bytes[4];
    f.bDeviceSubClass = bytes[5];
    f.bDeviceProtocol = bytes[6];
    f.bMaxPacketSize0 = bytes[7];
    f.idVendor = le16(bytes, 8);
    f.idProduct = le16(bytes, 10);
    f.bcdDevice = le16(bytes, 12);
    f.iManufacturer = bytes[14];
    f.iProduct = bytes[15];
    f.iSerialNumber = bytes[16];
    f.bNumConfigurations = bytes[17];
    return f;
}

std::optional<std::vector<uint8_t>> NormaliseConfiguration(std::span<const uint8_t> bytes) {
    if (bytes.size() < kConfigurationHeaderSize) {
        return std::nullopt;
    }
    size_t total = std::min<size_t>(le16(bytes, 2), bytes.size());
    if (total < kConfigurationHeaderSize) {
        // A header that claims less than itself: keep the header, nothing else is trusted.
        total = kConfigurationHeaderSize;
    }
    std::vector<uint8_t> out(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(total));
    out[2] = static_cast<uint8_t>(total);
    out[3] = static_cast<uint8_t>(total >> 8);
    return out;
}

DescriptorBlob SplitDescriptorBlob(std::span<const uint8_t> blob) {
    DescriptorBlob result;
    if (blob.size() < kDeviceDescriptorSize) {
        return result;
    }
    result.device.assign(blob.begin(), blob.begin() + kDeviceDescriptorSize);
    size_t offset = kDeviceDescriptorSize;
    while (blob.size() - offset >= kConfigurationHeaderSize) {
        auto rest = blob.subspan(offset);
        auto config = NormaliseConfiguration(rest);
        if (!config) {
            break;
        }
        offset += config->size();
        result.configurations.push_back(std::move(*config));
    }
    return result;
}

uint8_t ConfigurationValue(std::span<const uint8_t> configuration) {
    return configuration.size() > 5 ? configuration[5] : 0;
}

std::vector<InterfaceFields> ListInterfaces(std::span<const uint8_t> configuration,
                                            bool firstSettingOnly) {
    std::vector<InterfaceFields> result;
    std::set<uint8_t> seen;
    size_t offset = 0;
    while (configuration.size() - offset >= 2) {
        const size_t length = configuration[offset];
        if (length < 2 || length > configuration.size() - offset) {
            break;
        }
        if (configuration[offset + 1] == kInterfaceDescriptorType &&
            length >= kInterfaceDescriptorSize) {
            auto d = configuration.subspan(offset, length);
            InterfaceFields f{d[2], d[3], d[4], d[5], d[6], d[7], d[8]};
            if (!firstSettingOnly || seen.insert(f.bInterfaceNumber).second) {
                result.push_back(f);
            }
        }
        offset += length;
    }
    return result;
}

size_t NarrowStringDescriptor(std::span<const uint8_t> reply, char* out, size_t outSize) {
    if (out == nullptr || outSize == 0) {
        return 0;
    }
    size_t count = 0;
    if (reply.size() >= 2) {
        count = std::min({outSize - 1, size_t{127}, (reply.size() - 2) / 2});
    }
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<char>(reply[2 + 2 * i]);
    }
    out[count] = '\0';
    return count;
}

size_t LanguageIds(std::span<const uint8_t> reply, uint16_t* out, size_t maxCount) {
    if (reply.size() < 2 || out == nullptr) {
        return 0;
    }
    const size_t count = std::min((reply.size() - 2) / 2, maxCount);
    for (size_t i = 0; i < count; ++i) {
        out[i] = le16(reply, 2 + 2 * i);
    }
    return count;
}

std::vector<uint8_t> BuildStringDescriptor(std::u16string_view text) {
    std::vector<uint8_t> out;
    out.reserve(2 + 2 * text.size());
    out.push_back(static_cast<uint8_t>(std::min<size_t>(255, 2 + 2 * text.size())));
    out.push_back(kStringDescriptorType);
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c & 0xFF));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

uint32_t LocationId(uint8_t busNumber, std::span<const uint8_t> portPath) {
    const uint32_t bus = static_cast<uint32_t>(busNumber) << 24;
    const auto fitsNibble = [](uint8_t port) { return port <= 0x0F; };
    if (std::all_of(portPath.begin(), portPath.end(), fitsNibble)) {
        uint32_t location = bus;
        const size_t levels = std::min<size_t>(portPath.size(), 6);
        for (size_t i = 0; i < levels; ++i) {
            location |= static_cast<uint32_t>(portPath[i]) << (20 - 4 * i);
        }
        return location;
    }
    // A port above 15 (root hubs often have more) has no nibble. Cutting it to one would
    // give two physical ports one ID, and the firmware update finds a restarted device by its
    // ID. Ports count from 1, so the nibble form never has a zero nibble before a non-zero
    // one: the forms below start with a zero nibble and cannot meet it.
    // Root port above 15, at most three more levels of nibble-sized ports:
    //   0 | root port (8 bits) | up to three port nibbles
    const bool rootOnlyWide = std::all_of(portPath.begin() + 1, portPath.end(), fitsNibble);
    if (rootOnlyWide && portPath.size() <= 4) {
        uint32_t location = bus | static_cast<uint32_t>(portPath[0]) << 12;
        for (size_t i = 1; i < portPath.size(); ++i) {
            location |= static_cast<uint32_t>(portPath[i]) << (12 - 4 * i);
        }
        return location;
    }
    // Anything else (a wide port below the root, or a deep path with a wide root port): a
    // stable 16-bit hash of the whole path under 0x00 in the root-port field, which the form
    // above never uses (its root port is above 15).
    uint32_t hash = 2166136261u; // FNV-1a
    for (uint8_t port : portPath) {
        hash = (hash ^ port) * 16777619u;
    }
    const uint32_t folded = ((hash >> 16) ^ hash) & 0xFFFFu;
    return bus | (folded == 0 ? 1u : folded);
}

} // namespace Pellix::UsbDescriptors
