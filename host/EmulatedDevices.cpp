#include <VexaHost/EmulatedDevices.h>

#include <VexaHost/Error.h>
#include <VexaHost/Version.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace vexa::host {

namespace {

// Takes the whole text as a base-10 number that fits in 16 bits; "70000", "" or "3a" give nullopt.
std::optional<uint16_t> parseNumber(std::string_view text) {
    uint16_t value = 0;
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end) {
        return std::nullopt;
    }
    return value;
}

// Splits at the first dot: "2.3" gives 2 and 3, while "2" and "2.3.4" fail, the latter because its
// minor part "3.4" is not a whole number.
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

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        text += (text.empty() ? "" : ", ") + word;
    }
    return text;
}

// Lists the versions the model can be emulated at, sorted by major then minor, for error messages.
std::string versionsOf(std::string_view model) {
    auto known = ORV::Emulation::emulatedVexaVersions(model);
    std::sort(known.begin(), known.end(), [](const auto& a, const auto& b) {
        return std::pair(a.major, a.minor) < std::pair(b.major, b.minor);
    });
    std::vector<std::string> versions;
    for (const auto& version : known) {
        versions.push_back(versionText(version));
    }
    return joined(versions);
}

std::shared_ptr<ORV::Emulation::EmulatedUsbDevice> makeDevice(std::string_view argument,
                                                              uint32_t locationId) {
    const auto at = argument.find('@');
    const auto models = ORV::Emulation::emulatedVexaModels();
    std::string model(argument.substr(0, at));
    // Model names are matched without regard to case, as everywhere else in the tool.
    for (const auto& known : models) {
        if (known.size() == model.size() &&
            std::equal(known.begin(), known.end(), model.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            // The library's own spelling replaces the user's, so input in any case is passed on as
            // a name the model list contains.
            model = known;
            break;
        }
    }
    if (std::find(models.begin(), models.end(), model) == models.end()) {
        throw Error(ErrorCode::UnknownModel,
                    fmt::format("--emulate {}: unknown model \"{}\"; the models are {}", argument,
                                model, joined(models)),
                    {{"model", model}, {"valid", models}});
    }
    std::optional<ORV::OrvaneDeviceVersionPair> version;
    // Without '@' the version stays empty and the choice is left to makeEmulatedVexaDevice.
    if (at != std::string_view::npos) {
        version = parseVersion(argument.substr(at + 1));
        if (!version) {
            throw Error(ErrorCode::Usage,
                        fmt::format("--emulate {}: the version must be MAJOR.MINOR, as in "
                                    "VexaDelta2@2.3; {} speaks {}",
                                    argument, model, versionsOf(model)));
        }
    }
    try {
        return ORV::Emulation::makeEmulatedVexaDevice(model, version, locationId);
    } catch (const std::invalid_argument& e) {
        throw Error(ErrorCode::UnknownModel,
                    fmt::format("--emulate {}: {}; {} speaks {}", argument, e.what(), model,
                                versionsOf(model)),
                    {{"model", model}});
    }
}

} // namespace

EmulatedDevices::EmulatedDevices(const std::vector<std::string>& arguments) {
    // Port numbers take four bits of the location, so 15 is the most: a 16th device would give 16
    // << 20 = 0x01000000 and spill into the bus byte.
    constexpr size_t kPorts = 15;
    if (arguments.size() > kPorts) {
        throw Error(ErrorCode::Usage, fmt::format("at most {} emulated devices", kPorts));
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

} // namespace vexa::host
