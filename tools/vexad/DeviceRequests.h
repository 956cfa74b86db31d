#pragma once

#include "DeviceHub.h"
#include "DeviceWorker.h"

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <string>

namespace vexad {

// The device named in a request; 404 device-not-found when there is none.
std::shared_ptr<DeviceWorker> requireDevice(const DeviceHub& devices, const std::string& serial);

// The device's parameter session, for a device that is polled in application mode: 409
// update-running, 503 device-failure (it stopped answering), 409 no-parameters (DFU mode, a
// model without parameters). Call under the worker's lock.
std::shared_ptr<ORV::SessionAPI> requireParameters(const DeviceWorker& worker);

} // namespace vexad
