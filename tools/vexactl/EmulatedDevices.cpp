/*
 * Parses --emulate arguments of the form MODEL[@MAJOR.MINOR] into emulated USB devices and plugs
 * them into a freshly installed emulated bus, which the destructor uninstalls. Every argument is
 * parsed and every device built before the bus is installed, so a bad argument throws while
 * nothing has been installed yet.
 */
#include "tools/vexactl/EmulatedDevices.h"

#include "tools/vexactl/ToolError.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vexactl {

namespace {

// Whole-text unsigned decimal only. Empty text, a sign, trailing characters or a value above
// 65535, such as "70000", give nullopt.
std::optional<uint16_t> parseNumber(std::string_view text) {
    uint16_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Needs exactly a MAJOR.MINOR split at the first dot. A third part, as in "2.3.1", fails because
// "3.1" is not a whole number.
std::optional<ORV::OrvaneDeviceVersionPair> parseVersion(std::string_view text) {
    const auto dot = text.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = parseNumber(text.substr(0, dot));
    const auto minor = parseNumber(text.substr(dot + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return ORV::OrvaneDeviceVersionPair{*major, *minor};
}

std::shared_ptr<ORV::Emulation::EmulatedUsbDevice> makeDevice(std::string_view argument,
                                                              uint32_t locationId) {
    // Without '@', the whole argument is the model and the version stays empty.
    const auto at = argument.find('@');
    const std::string_view model = argument.substr(0, at);
    std::optional<ORV::OrvaneDeviceVersionPair> version;
    if (at != std::string_view::npos) {
        version = parseVersion(argument.substr(at + 1));
        if (!version) {
            throw ToolError::badInput(fmt::format(
                "--emulate {}: the version must be MAJOR.MINOR, as in VexaDelta2@2.3", argument));
        }
    }
    try {
        return ORV::Emulation::makeEmulatedVexaDevice(model, version, locationId);
    } catch (const std::invalid_argument& e) {
        throw ToolError::badInput(fmt::format("--emulate {}: {}", argument, e.what()));
    }
}

} // namespace

EmulatedDevices::EmulatedDevices(const std::vector<std::string>& arguments) {
    // Fifteen devices at most: the port number, from 1 to 15, must fit in the four bits at bit 20
    // of the location ID.
    constexpr size_t kPorts = 15;
    if (arguments.size() > kPorts) {
        throw ToolError::badInput(fmt::format("at most {} emulated devices", kPorts));
    }
    std::vector<std::shared_ptr<ORV::Emulation::EmulatedUsbDevice>> devices;
    for (size_t i = 0; i < arguments.size(); ++i) {
        // Bus 1, one root-hub port per device.
        const uint32_t locationId = 0x01000000u | static_cast<uint32_t>(i + 1) << 20;
        devices.push_back(makeDevice(arguments[i], locationId));
    }
    bus_ = ORV::Emulation::EmulatedBus::install();
    for (auto& device : devices) {
        bus_->plug(device);
    }
}

EmulatedDevices::~EmulatedDevices() {
    ORV::Emulation::EmulatedBus::uninstall();
}

} // namespace vexactl
