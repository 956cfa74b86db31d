/*
 * Builds the JSON summary of one device. Identity fields are always present, while mode, strings
 * and versions are added only when info is given. A device counts as simulated when its vendor is
 * the dummy vendor id.
 */
#include <VexaHost/DeviceDescription.h>

#include <VexaHost/ModelNames.h>
#include <VexaHost/Version.h>

namespace vexa::host {

nlohmann::json describeDevice(const ORV::OrvaneDeviceID& id,
                              const std::optional<ORV::OrvaneDeviceInfo>& info,
                              const ORV::SessionAPI* session) {
    nlohmann::json object = {
        {"serial", id.serialNumber},
        {"model", modelName(id)},
        {"vid", id.vid},
        {"pid", id.pid},
        {"simulated", id.vid == ORV::kDummyVendorId},
    };
    if (info) {
        object["mode"] = info->inDFU ? "DFU" : "APP";
        object["manufacturer"] = info->manufacturer;
        object["product"] = info->product;
        // Prefers the open session's version over the one in the device info.
        object["api"] = versionText(session ? session->getVersion() : info->apiVersion);
        object["firmware"] = versionText(info->fwVersion);
    }
    return object;
}

} // namespace vexa::host
