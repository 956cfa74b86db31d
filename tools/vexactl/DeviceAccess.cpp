/*
 * Finds USB devices of a model family that the current user cannot open, and phrases advice about
 * it. It walks the sysfs device directories, reads vendor and product IDs as hex and bus and
 * device numbers as decimal, and keeps the entries the family configuration accepts. It then
 * builds each entry's device node path and asks probe.canOpen about it; when the probe has none,
 * access(2) with read and write is used. permissionAdvice turns the collected list into one
 * message naming every node.
 */
#include "tools/vexactl/DeviceAccess.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace vexactl {

namespace {

// Takes the first whitespace-separated word and requires the whole of it to parse in `base`:
// "0a12" in base 16 gives 2578. A missing file, an empty file or trailing characters give nullopt.
std::optional<unsigned> readNumber(const std::filesystem::path& file, int base) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool hasReadWriteAccess(const std::string& node) {
    return ::access(node.c_str(), R_OK | W_OK) == 0;
}

} // namespace

std::vector<UnopenableDevice> familyDevicesWithoutAccess(const ORV::OrvaneDeviceConf& conf,
                                                         const DeviceAccessProbe& probe) {
    std::vector<UnopenableDevice> found;
    std::error_code ec;
    // A sysfs directory that cannot be listed yields an empty list, so no advice is produced.
    std::filesystem::directory_iterator entries(probe.sysfsDevices, ec);
    if (ec) {
        return found;
    }
    const auto& canOpen = probe.canOpen ? probe.canOpen : hasReadWriteAccess;
    for (const auto& entry : entries) {
        // Interfaces ("1-2:1.0") carry no idVendor; only devices do.
        const auto vid = readNumber(entry.path() / "idVendor", 16);
        const auto pid = readNumber(entry.path() / "idProduct", 16);
        const auto bus = readNumber(entry.path() / "busnum", 10);
        const auto dev = readNumber(entry.path() / "devnum", 10);
        // Values above 0xFFFF are dropped here so that the narrowing to uint16_t below cannot
        // truncate them.
        if (!vid || !pid || !bus || !dev || *vid > 0xFFFF || *pid > 0xFFFF) {
            continue;
        }
        if (!conf.isVIDPIDCompatible(static_cast<uint16_t>(*vid), static_cast<uint16_t>(*pid))) {
            continue;
        }
        // Bus and device numbers are zero-padded to three digits: deviceNodes D with bus 1 and
        // device 7 gives "D/001/007".
        auto node = fmt::format("{}/{:03}/{:03}", probe.deviceNodes, *bus, *dev);
        if (!canOpen(node)) {
            found.push_back(
                {std::move(node), static_cast<uint16_t>(*vid), static_cast<uint16_t>(*pid)});
        }
    }
    return found;
}

// Nodes are joined with ", ", each followed by its vid:pid as four lowercase hex digits, for
// example "(1234:00ab)".
std::string permissionAdvice(const std::vector<UnopenableDevice>& devices) {
    std::string nodes;
    for (const auto& device : devices) {
        nodes += fmt::format("{}{} ({:04x}:{:04x})", nodes.empty() ? "" : ", ", device.node,
                             device.vid, device.pid);
    }
    return fmt::format(
        "{} device(s) of the family found that this user may not open: {}. Install the udev "
        "rule that gives the user at the seat access: sudo cp packaging/70-vexaapi.rules "
        "/etc/udev/rules.d/ (from the sources, or from lib/udev/rules.d below the install "
        "prefix), sudo udevadm control --reload, then unplug and replug the device. Logged in "
        "remotely (no seat), ask the administrator for access to the device nodes",
        devices.size(), nodes);
}

} // namespace vexactl
