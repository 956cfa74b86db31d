/*
 * Reads and loads device profiles. GET first refreshes every profile message from the device, then
 * answers with the profile as indented JSON. PUT parses the body as a profile, then applies it
 * under the device lock, or only plans it with ?dry-run. Changes are published whether the apply
 * succeeds or throws, and the answer is the load plan plus the API versions of the device and the
 * profile.
 */
#include "ApiError.h"
#include "DeviceRequests.h"
#include "HttpExchange.h"
#include "RouteTable.h"

#include <VexaHost/DeviceSession.h>
#include <VexaHost/Profile.h>
#include <VexaHost/ProfileApplication.h>

#include <fmt/format.h>
#include <httplib.h>

namespace vexad {

void addProfileRoutes(httplib::Server& server, DeviceHub& devices) {
    server.Get(R"(/api/v1/devices/([^/]+)/profile)", [&devices](const httplib::Request& req,
                                                                httplib::Response& res) {
        guarded(res, [&] {
            const auto worker = requireDevice(devices, req.matches[1]);
            const auto lock = worker->lock();
            const auto session = requireParameters(*worker);
            // The profile's messages are read from the device first, so makeProfile works on
            // current values.
            for (const auto& message : vexa::host::profileMessages(*session)) {
                vexa::host::readMessage(*session, worker->device(), message);
            }
            const auto profile = vexa::host::makeProfile(worker->device(), *session);
            // Unlike the other answers, this one is indented with two spaces and ends in a
            // newline, so it can be saved directly as a profile file.
            sendJson(res, 200,
                     profile.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
        });
    });

    server.Put(R"(/api/v1/devices/([^/]+)/profile)", [&devices](const httplib::Request& req,
                                                                httplib::Response& res) {
        guarded(res, [&] {
            const bool dryRun = flagParam(req, "dry-run");
            const auto worker = requireDevice(devices, req.matches[1]);
            vexa::host::ProfileContents profile;
            try {
                // Parse errors become 400 invalid-profile before the device is locked.
                profile = vexa::host::parseProfile(req.body, "the body");
            } catch (const vexa::host::Error& e) {
                throw ApiError(400, "invalid-profile", e.what());
            }
            const auto lock = worker->lock();
            // The returned session is unused; the call is made for its refusal when the device
            // offers no parameters.
            requireParameters(*worker);
            vexa::host::ProfileApplication result;
            try {
                result = vexa::host::applyProfile(worker->device(), profile, "the body", dryRun);
            } catch (...) {
                // What did reach the device is every client's news.
                worker->publishChanges();
                throw;
            }
            worker->publishChanges();
            // The answer combines the plan with the device's API and the profile's API, so a
            // client can see a version mismatch.
            auto answer = vexa::host::loadPlanJson(result.plan, dryRun);
            answer["api"] = result.deviceApi;
            answer["profileApi"] = profile.api;
            sendJson(res, 200, dumpJson(answer));
        });
    });
}

} // namespace vexad
