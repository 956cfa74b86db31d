#pragma once

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace vexa::host {

// A device as every front end lists it in JSON: "serial", "model", "vid", "pid",
// "simulated" and, once its information was read, "mode" ("APP" or "DFU"),
// "manufacturer", "product", "api" and "firmware". `session`, when the device has one, gives
// the API version it is spoken with; otherwise the device's own report does. Front ends add
// what is theirs (the list index, the daemon's polling state).
nlohmann::json describeDevice(const ORV::OrvaneDeviceID& id,
                              const std::optional<ORV::OrvaneDeviceInfo>& info,
                              const ORV::SessionAPI* session = nullptr);

} // namespace vexa::host
