/*
 * Finds devices of a family that this user cannot open and turns them into advice and an error.
 * familyDevicesWithoutAccess walks a sysfs device directory and reads each entry's vendor,
 * product, bus and device numbers. It keeps family members, builds each usbfs node path from the
 * bus and device numbers and tries to open it. A probe supplies the directories and may replace
 * the open test. permissionAdvice and permissionError then describe the nodes found, and
 * permissionFix gives the short remedy.
 */
#include <VexaHost/DeviceAccess.h>

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vexa::host {

namespace {

// Reads the first whitespace-separated word and requires all of it to parse in the given base. A
// missing or empty file, trailing characters or overflow of unsigned give nullopt: "1a2b" in base
// 16 gives 0x1a2b, while "12x" gives nullopt.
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

// First line only; a missing file gives an empty string, so a device without a serial is reported
// with an empty one.
std::string readLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    return text;
}

// Opening a usbfs node sends nothing to the device; it is what the library does first.
bool opensForReadAndWrite(const std::string& node) {
    // Only whether open succeeds matters, so the descriptor is closed at once.
    const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // Only a refusal means no access; a node that vanished meanwhile is no concern here.
    return errno != EACCES && errno != EPERM;
}

} // namespace

std::vector<UnopenableDevice> familyDevicesWithoutAccess(const ORV::OrvaneDeviceConf& conf,
                                                         const DeviceAccessProbe& probe) {
    std::vector<UnopenableDevice> found;
    std::error_code ec;
    // The error_code form turns a missing or unreadable directory into an empty result instead of
    // an exception.
    std::filesystem::directory_iterator entries(probe.sysfsDevices, ec);
    if (ec) {
        return found;
    }
    // A probe without its own test uses the real open.
    const auto& canOpen = probe.canOpen ? probe.canOpen : opensForReadAndWrite;
    for (const auto& entry : entries) {
        // Interfaces ("1-2:1.0") carry no idVendor; only devices do.
        const auto vid = readNumber(entry.path() / "idVendor", 16);
        const auto pid = readNumber(entry.path() / "idProduct", 16);
        const auto bus = readNumber(entry.path() / "busnum", 10);
        const auto dev = readNumber(entry.path() / "devnum", 10);
        // The 0xFFFF limits keep the casts to uint16_t below from cutting off high bits.
        if (!vid || !pid || !bus || !dev || *vid > 0xFFFF || *pid > 0xFFFF) {
            continue;
        }
        if (!conf.isVIDPIDCompatible(static_cast<uint16_t>(*vid), static_cast<uint16_t>(*pid))) {
            continue;
        }
        // Bus 1, device 7 gives "<deviceNodes>/001/007", with each number padded to three digits.
        auto node = fmt::format("{}/{:03}/{:03}", probe.deviceNodes, *bus, *dev);
        if (!canOpen(node)) {
            // Only nodes the open test refuses are reported, together with the serial read from
            // sysfs.
            found.push_back({std::move(node), static_cast<uint16_t>(*vid),
                             static_cast<uint16_t>(*pid), readLine(entry.path() / "serial")});
        }
    }
    return found;
}

std::string permissionFix() {
    return "install the udev rule 70-vexaapi.rules (from packaging/) in /etc/udev/rules.d, "
           "run sudo udevadm control --reload and replug the device";
}

std::string permissionAdvice(const std::vector<UnopenableDevice>& devices) {
    std::string nodes;
    for (const auto& device : devices) {
        // Joins the nodes with ", " and gives each its vid:pid in four hex digits, for example
        // "<node> (1a2b:0003)".
        nodes += fmt::format("{}{} ({:04x}:{:04x})", nodes.empty() ? "" : ", ", device.node,
                             device.vid, device.pid);
    }
    return fmt::format(
        "no permission to open {} device(s) of the family: this user may not open {}. Install "
        "the udev rule that gives the user at the seat access: sudo cp "
        "packaging/70-vexaapi.rules /etc/udev/rules.d/ (from the sources, or from "
        "lib/udev/rules.d below the install prefix), sudo udevadm control --reload, then "
        "unplug and replug the device. Logged in remotely (no seat), ask the administrator "
        "for access to the device nodes",
        devices.size(), nodes);
}

Error permissionError(const std::vector<UnopenableDevice>& devices, ErrorCode code) {
    nlohmann::json nodes = nlohmann::json::array();
    for (const auto& device : devices) {
        nodes.push_back(device.node);
    }
    // "node" holds the first node, or null for an empty list; "nodes" holds all of them, and
    // "hint" the short fix.
    return Error(code, permissionAdvice(devices),
                 {{"node", devices.empty() ? nlohmann::json() : nlohmann::json(devices[0].node)},
                  {"nodes", std::move(nodes)},
                  {"hint", permissionFix()}});
}

} // namespace vexa::host
