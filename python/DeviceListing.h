#pragma once

#include <VexaHost/DeviceDirectory.h>

#include <VexaAPI/VexaAPI.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vexa::python {

// A device as vexaapi.devices() lists it: the host layer's device description (the one
// `vexactl list` gives) and where it sits on the bus.
struct DeviceInfo {
    std::string serial;
    std::string model;
    std::optional<std::string> mode; // "APP" or "DFU"; unset when it could not be opened
    std::optional<std::string> api;
    std::optional<std::string> firmware;
    std::optional<std::string> manufacturer;
    std::optional<std::string> product;
    std::optional<std::string> location; // "0x01100000"; unset for simulated devices
    uint16_t vid = 0;
    uint16_t pid = 0;
    bool simulated = false;
    std::optional<std::string> error; // why it could not be opened

    std::string repr() const;
};

// The device described from its identity and, once opened, its information and session.
DeviceInfo describe(const ORV::OrvaneDeviceID& id, const std::optional<ORV::OrvaneDeviceInfo>& info,
                    const ORV::SessionAPI* session);

// Every device of `directory`, each opened briefly to read its information (a device that
// fails is listed with its error), and the devices this user may not open.
std::vector<DeviceInfo> listDevices(const vexa::host::DeviceDirectory& directory);

} // namespace vexa::python
