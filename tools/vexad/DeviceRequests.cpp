/*
 * Turns the serial number in a request into a device and checks that the device can serve
 * parameter requests now. Each check that fails throws an ApiError carrying an HTTP status, a
 * short code, a readable message and the serial as structured data, which callers let propagate
 * instead of building the error response themselves.
 */
#include "DeviceRequests.h"

#include "ApiError.h"

#include <fmt/format.h>

namespace vexad {

std::shared_ptr<DeviceWorker> requireDevice(const DeviceHub& devices, const std::string& serial) {
    auto worker = devices.find(serial);
    if (!worker) {
        throw ApiError(404, "device-not-found",
                       fmt::format("no device with serial number \"{}\"", serial),
                       {{"serial", serial}});
    }
    return worker;
}

std::shared_ptr<ORV::SessionAPI> requireParameters(const DeviceWorker& worker) {
    // State is checked before the session, because a worker that is updating, lost or stopped
    // still holds the session it was built with, so a non-null session alone does not mean it can
    // be used.
    switch (worker.state()) {
    case DeviceWorker::State::Updating:
        throw ApiError(409, "update-running", fmt::format("{} is being updated", worker.serial()),
                       {{"serial", worker.serial()}});
    case DeviceWorker::State::Lost:
    case DeviceWorker::State::Stopped:
        throw ApiError(503, "device-failure",
                       fmt::format("{} stopped answering (was it unplugged?)", worker.serial()),
                       {{"serial", worker.serial()}});
    case DeviceWorker::State::Running:
        break;
    }
    // A running worker without a session is in DFU mode or is a model without parameters, and
    // inDfuMode() picks which reason the message gives.
    if (!worker.session()) {
        throw ApiError(409, "no-parameters",
                       fmt::format("{} has no parameters ({})", worker.serial(),
                                   worker.inDfuMode() ? "it is in DFU mode" : "unsupported model"),
                       {{"serial", worker.serial()}});
    }
    return worker.session();
}

} // namespace vexad
