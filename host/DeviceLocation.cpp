/*
 * Finds where a device with a given vendor, product and serial sits on USB, as a 32-bit location
 * written as 0x plus eight hex digits, or an empty string when none is found. When an emulated bus
 * is installed, only that bus is searched. Otherwise the sysfs USB device directories are scanned
 * and the location is built from the bus number and port path. Dummy-vendor ids never get a
 * location.
 */
#include <VexaHost/DeviceLocation.h>

#include <VexaHost/EmulatedDevices.h>

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>

namespace vexa::host {

namespace {

// A missing or unreadable file yields an empty string, which number() then rejects.
std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Accepts only text that parses completely in the given base: "2.3" stops at the dot and fails,
// and a value too large for unsigned fails too.
std::optional<unsigned> number(std::string_view text, int base) {
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string format(uint32_t location) {
    return fmt::format("0x{:08x}", location);
}

std::string fromEmulatedBus(const ORV::Emulation::EmulatedBus& bus, const ORV::OrvaneDeviceID& id) {
    for (const auto deviceId : bus.devices()) {
        const auto device = bus.device(deviceId);
        if (!device) {
            continue;
        }
        const auto identity = emulatedIdentityOf(*device);
        if (identity && identity->vid == id.vid && identity->pid == id.pid &&
            identity->serialNumber == id.serialNumber) {
            return format(device->locationId());
        }
    }
    return {};
}

std::string fromSysfs(const ORV::OrvaneDeviceID& id) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", ec)) {
        const auto& path = entry.path();
        const auto vid = number(firstLine(path / "idVendor"), 16);
        const auto pid = number(firstLine(path / "idProduct"), 16);
        if (!vid || !pid || *vid != id.vid || *pid != id.pid ||
            firstLine(path / "serial") != id.serialNumber) {
            continue;
        }
        // The first entry matching vid, pid and serial decides: if its busnum cannot be read, the
        // result is empty and later entries are not tried.
        const auto bus = number(firstLine(path / "busnum"), 10);
        if (!bus) {
            return {};
        }
        // devpath: the port path below the root hub, "2" or "2.3.1".
        uint32_t location = (*bus & 0xFFu) << 24;
        // The bus goes in the top byte, then each port in four bits from bit 20 down: bus 3 with
        // devpath "2.3.1" gives 0x03231000. Six levels fit, so deeper ports are dropped, and ports
        // above 15 keep only their low four bits.
        int shift = 20;
        const auto devpath = firstLine(path / "devpath");
        std::string_view rest = devpath;
        while (!rest.empty() && shift >= 0) {
            const auto dot = rest.find('.');
            const auto port = number(rest.substr(0, dot), 10);
            if (!port) {
                return {};
            }
            location |= (*port & 0xFu) << shift;
            shift -= 4;
            rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
        }
        return format(location);
    }
    return {};
}

} // namespace

std::string deviceLocation(const ORV::OrvaneDeviceID& id) {
    if (id.vid == ORV::kDummyVendorId) {
        return {};
    }
    if (const auto bus = ORV::Emulation::EmulatedBus::installed()) {
        return fromEmulatedBus(*bus, id);
    }
    return fromSysfs(id);
}

} // namespace vexa::host
