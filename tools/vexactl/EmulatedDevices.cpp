#include "tools/vexactl/EmulatedDevices.h"

#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"

#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vexactl {

namespace {

std::optional<uint16_t> number(std::string_view text) {
    uint16_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<ORV::OrvaneDeviceVersionPair> version(std::string_view text) {
    const size_t dot = text.find('.');
    if (dot == std::string_view::npos) {
        return std::nullopt;
    }
    const auto major = number(text.substr(0, dot));
    const auto minor = number(text.substr(dot + 1));
    if (!major || !minor) {
        return std::nullopt;
    }
    return ORV::OrvaneDeviceVersionPair{*major, *minor};
}

} // namespace

std::shared_ptr<ORV::Emulation::EmulatedBus>
installEmulatedDevices(const std::vector<std::string>& specs) {
    std::vector<ORV::Emulation::VexaDeviceProfile> profiles;
    uint32_t port = 1;
    for (const std::string& spec : specs) {
        std::string_view model = spec;
        std::optional<ORV::OrvaneDeviceVersionPair> wanted;
        if (const size_t at = model.find('@'); at != std::string_view::npos) {
            wanted = version(model.substr(at + 1));
            if (!wanted) {
                throw std::invalid_argument("--emulate " + spec +
                                            ": the version after '@' must be MAJOR.MINOR");
            }
            model = model.substr(0, at);
        }
        if (port > 15) {
            throw std::invalid_argument("--emulate: at most 15 devices");
        }
        // Bus 1, one root port per device.
        std::string error;
        auto profile =
            ORV::Emulation::makeVexaProfile(model, wanted, 0x01000000 | (port++ << 20), &error);
        if (!profile) {
            throw std::invalid_argument("--emulate " + spec + ": " + error);
        }
        profiles.push_back(std::move(*profile));
    }
    auto bus = ORV::Emulation::EmulatedBus::install();
    for (auto& profile : profiles) {
        bus->plug(std::make_shared<ORV::Emulation::EmulatedVexaDevice>(std::move(profile)));
    }
    return bus;
}

} // namespace vexactl
