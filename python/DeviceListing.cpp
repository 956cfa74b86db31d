/*
 * Turns the host layer's JSON device description into DeviceInfo records and builds the device
 * list for Python. listDevices opens each enumerated device briefly to read its information. It
 * then adds the devices the directory could not open, giving each one a permission error.
 */
#include "DeviceListing.h"

#include <VexaHost/DeviceAccess.h>
#include <VexaHost/DeviceDescription.h>
#include <VexaHost/DeviceLocation.h>

#include <fmt/format.h>

#include <algorithm>

namespace vexa::python {

namespace {

// A missing member and a member that is not a string both give nothing.
std::optional<std::string> text(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

std::string DeviceInfo::repr() const {
    // Unset fields print as ?, and the ids as four hex digits: a vid of 4660 prints as 1234.
    return fmt::format("<vexaapi.DeviceInfo {} {} {:04x}:{:04x} {} API {} firmware {}>", model,
                       serial, vid, pid, mode.value_or("?"), api.value_or("?"),
                       firmware.value_or("?"));
}

DeviceInfo describe(const ORV::OrvaneDeviceID& id, const std::optional<ORV::OrvaneDeviceInfo>& info,
                    const ORV::SessionAPI* session) {
    const auto object = vexa::host::describeDevice(id, info, session);
    DeviceInfo device;
    // These five members must be present; at() throws otherwise.
    device.serial = object.at("serial").get<std::string>();
    device.model = object.at("model").get<std::string>();
    device.vid = object.at("vid").get<uint16_t>();
    device.pid = object.at("pid").get<uint16_t>();
    device.simulated = object.at("simulated").get<bool>();
    device.mode = text(object, "mode");
    device.api = text(object, "api");
    device.firmware = text(object, "firmware");
    device.manufacturer = text(object, "manufacturer");
    device.product = text(object, "product");
    // An empty location is left unset.
    if (auto location = vexa::host::deviceLocation(id); !location.empty()) {
        device.location = std::move(location);
    }
    return device;
}

std::vector<DeviceInfo> listDevices(const vexa::host::DeviceDirectory& directory) {
    std::vector<DeviceInfo> devices;
    // Each device is opened on its own so that one that fails is listed with the others.
    for (const auto& device : directory.enumerate()) {
        std::optional<ORV::OrvaneDeviceInfo> info;
        std::string error;
        try {
            device->open(true);
            info = device->deviceInfo();
            if (!info) {
                error = "no device information";
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        try {
            // Closed even when open failed; an error while closing is ignored.
            device->close();
        } catch (const std::exception&) {
        }
        auto described = describe(device->deviceId(), info, nullptr);
        // An error is recorded only when no information was read.
        if (!info) {
            described.error = error;
        }
        devices.push_back(std::move(described));
    }
    for (const auto& denied : directory.unopenableDevices()) {
        const ORV::OrvaneDeviceID id{denied.vid, denied.pid, denied.serial};
        // A device that was both enumerated and denied is matched by vid, pid and serial, so it is
        // listed only once.
        auto listed = std::find_if(devices.begin(), devices.end(), [&](const DeviceInfo& d) {
            return d.vid == id.vid && d.pid == id.pid && d.serial == id.serialNumber;
        });
        if (listed == devices.end()) {
            listed = devices.insert(devices.end(), describe(id, std::nullopt, nullptr));
        }
        // The permission message replaces any earlier error for that device.
        listed->error =
            fmt::format("no permission to open {}: {}", denied.node, vexa::host::permissionFix());
    }
    return devices;
}

} // namespace vexa::python
