/*
 * Installs firmware over HTTP. A POST carries an image, either a bare firmware file or a cabinet
 * holding one, which is parsed before the device is locked. The handler then checks under the
 * device lock that no update is already running and that the device still answers. It judges the
 * image against the device and builds a JSON summary used by every answer. With ?check it only
 * reports; otherwise it refuses images that are not newer unless ?allow-older is set, releases the
 * lock and starts the update in the background, answering 202.
 */
#include "ApiError.h"
#include "DeviceRequests.h"
#include "HttpExchange.h"
#include "RouteTable.h"

#include <VexaHost/FirmwareCabinet.h>
#include <VexaHost/FirmwareFile.h>
#include <VexaHost/FirmwareSuitability.h>
#include <VexaHost/Version.h>

#include <fmt/format.h>
#include <httplib.h>

namespace vexad {

namespace {

// The image a request body holds: a firmware file as the library takes it, or a cabinet
// (the container fwupd and LVFS use) with one inside.
ORV::OrvaneDeviceFWHolder imageOf(const std::string& body) {
    // Both parsers take a byte vector, so the body is copied once here and then moved into
    // whichever parser applies.
    std::vector<uint8_t> bytes(body.begin(), body.end());
    if (vexa::host::isCabinet(bytes)) {
        auto file = vexa::host::inspectFirmwareFile("the cabinet", std::move(bytes));
        if (!file.holder) {
            throw ApiError(400, "invalid-firmware",
                           fmt::format("not a firmware image of this family: {}", file.problem()));
        }
        // Cabinet contents that hold no usable image are reported with the inspector's own
        // explanation of the problem.
        return std::move(*file.holder);
    }
    try {
        // Recognises the container and reads what the image is for.
        return ORV::OrvaneDeviceFWHolder(std::move(bytes));
    } catch (const std::exception& e) {
        // Any parse failure of a bare image becomes the same 400 code that a bad cabinet gets, so
        // clients see one error kind.
        throw ApiError(400, "invalid-firmware",
                       fmt::format("not a firmware image of this family: {}", e.what()));
    }
}

} // namespace

void addFirmwareRoutes(httplib::Server& server, DeviceHub& devices) {
    server.Post(R"(/api/v1/devices/([^/]+)/firmware)", [&devices](const httplib::Request& req,
                                                                  httplib::Response& res) {
        guarded(res, [&] {
            // The flags are read before the device is looked up, so a malformed flag gives 400
            // even for an unknown device.
            const bool check = flagParam(req, "check");
            const bool allowOlder = flagParam(req, "allow-older");
            const auto worker = requireDevice(devices, req.matches[1]);
            if (req.body.empty()) {
                throw ApiError(400, "invalid-firmware", "the body holds no firmware image");
            }
            // The image is parsed before the lock is taken, so a bad or large upload is refused
            // without blocking the device's other requests.
            auto image = imageOf(req.body);
            auto lock = worker->lock();
            // Two tests are needed because the update may already show on the worker or only in
            // the hub's record for this serial; either one gives 409.
            if (worker->state() == DeviceWorker::State::Updating ||
                devices.updating(worker->serial())) {
                throw ApiError(409, "update-running",
                               fmt::format("{} is being updated", worker->serial()));
            }
            if (worker->state() != DeviceWorker::State::Running) {
                throw ApiError(503, "device-failure",
                               fmt::format("{} stopped answering", worker->serial()));
            }
            auto& device = worker->device();
            const auto info = device.deviceInfo();
            const auto imageVersion = vexa::host::versionText(image.version);
            // With no device info the current version is an empty string, both in the facts and in
            // the refusal message.
            const auto current = info ? vexa::host::versionText(info->fwVersion) : std::string();
            // A device in DFU mode reports no firmware version: any image is an update.
            const auto verdict = vexa::host::judgeFirmware(device, image, "the image", allowOlder);
            const bool forDevice = verdict.forDevice;
            const bool newer = verdict.newer();
            // The same facts go into the check answer, both refusals and the 202 answer, so a
            // client always sees the versions that were compared.
            nlohmann::json facts = {{"serial", worker->serial()},
                                    {"image",
                                     {{"vid", image.vid},
                                      {"pid", image.pid},
                                      {"version", imageVersion},
                                      {"bytes", image.image.size()}}},
                                    {"firmware", current},
                                    {"forDevice", forDevice},
                                    {"newer", newer}};
            if (!forDevice) {
                throw ApiError(400, "firmware-not-for-device",
                               fmt::format("the image is for {:04x}:{:04x}, not for {}", image.vid,
                                           image.pid, worker->serial()),
                               facts);
            }
            // The check mode returns after the device test but before the version test. An older
            // image still gets 200 here, with "newer": false.
            if (check) {
                sendJson(res, 200, dumpJson(facts));
                return;
            }
            // installable() is the verdict's own decision and depends on allowOlder, which was
            // passed to judgeFirmware above.
            if (!verdict.installable()) {
                throw ApiError(409, "firmware-not-newer",
                               fmt::format("{} runs {} already; the image holds {} (add "
                                           "?allow-older=1 to install it anyway)",
                                           worker->serial(), current, imageVersion),
                               facts);
            }
            // The update stops the device's polling thread, which may be waiting for this
            // lock.
            lock.unlock();
            // The update runs in the background; the 202 answer only says it started, with
            // "started": true added to the facts.
            devices.startFirmwareUpdate(worker, std::move(image));
            facts["started"] = true;
            sendJson(res, 202, dumpJson(facts));
        });
    });
}

} // namespace vexad
