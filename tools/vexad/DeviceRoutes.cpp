/*
 * Registers the read-only device routes on the HTTP server: the list of all devices as a JSON
 * array, and one device looked up by serial. Each handler runs its body inside guarded(res, ...),
 * and both answer with describe() output.
 */
#include "ApiError.h"
#include "DeviceRequests.h"
#include "HttpExchange.h"
#include "RouteTable.h"

#include <VexaHost/Error.h>

#include <fmt/format.h>
#include <httplib.h>

namespace vexad {

void addDeviceRoutes(httplib::Server& server, DeviceHub& devices) {
    server.Get("/api/v1/devices", [&devices](const httplib::Request&, httplib::Response& res) {
        guarded(res, [&] {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& worker : devices.devices()) {
                auto description = worker->describe();
                // index is the device's position in the array, so it follows the arrival order
                // that devices() returns: the first device gets 0, the next 1.
                description["index"] = list.size();
                list.push_back(std::move(description));
            }
            sendJson(res, 200, dumpJson(list));
        });
    });

    server.Get(R"(/api/v1/devices/([^/]+))", [&devices](const httplib::Request& req,
                                                        httplib::Response& res) {
        guarded(res, [&] {
            // matches[1] is the path segment after /devices/, which cannot contain a slash. An
            // unknown serial throws the 404 from requireDevice.
            sendJson(res, 200, dumpJson(requireDevice(devices, req.matches[1])->describe()));
        });
    });
}

} // namespace vexad
