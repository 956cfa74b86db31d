/*
 * Decides whether a firmware image may be installed on a device and builds the Error that explains
 * a refusal. judgeFirmware checks the image against the device's IDs and, when the device runs
 * application firmware, compares versions. It then records the first refusal that applies: wrong
 * device before not newer.
 */
#include <VexaHost/FirmwareSuitability.h>

#include <VexaHost/FirmwareFile.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/Version.h>

#include <fmt/format.h>

namespace vexa::host {

namespace {

Error wrongFirmware(const ORV::OrvaneDeviceID& id, const ORV::OrvaneDeviceFWHolder& image,
                    const std::string& source) {
    std::string hint;
    // A file that names no product is the common cause of a mismatch, so the message points to the
    // tool that sets the product ID.
    if (image.pid == ORV::OrvaneDeviceConf::kAnyProduct) {
        hint = "; the file names no product: dfu-suffix -p sets the device's";
    }
    return Error(ErrorCode::WrongFirmware,
                 fmt::format("{} is firmware for {}, not for {} {} ({}){}", source,
                             targetText(image.vid, image.pid), modelName(id), id.serialNumber,
                             targetText(id.vid, id.pid), hint),
                 {{"file", source},
                  {"device", id.serialNumber},
                  {"fileVid", image.vid},
                  {"filePid", image.pid},
                  {"deviceVid", id.vid},
                  {"devicePid", id.pid}});
}

// Dereferences verdict.current, so the verdict must hold the running version. The wording tells
// the Same case apart from every other age.
Error notNewer(const ORV::OrvaneDeviceID& id, const FirmwareVerdict& verdict) {
    const auto current = versionText(*verdict.current);
    const auto image = versionText(verdict.image);
    return Error(ErrorCode::NothingToDo,
                 verdict.age == FirmwareAge::Same
                     ? fmt::format("nothing to do: {} already runs firmware {} (the file's "
                                   "version); --allow-older installs it again",
                                   id.serialNumber, current)
                     : fmt::format("nothing to do: {} runs firmware {}, newer than the file's "
                                   "{}; --allow-older installs the older one",
                                   id.serialNumber, current, image),
                 {{"device", id.serialNumber}, {"firmware", current}, {"fileVersion", image}});
}

} // namespace

FirmwareVerdict judgeFirmware(ORV::OrvaneDevice& device, const ORV::OrvaneDeviceFWHolder& image,
                              const std::string& source, bool allowOlder) {
    FirmwareVerdict verdict;
    const auto id = device.deviceId();
    const auto info = device.deviceInfo();
    verdict.forDevice = device.isFWForMe(image);
    verdict.image = image.version;
    // Version comparison happens only for a device that reports info and is not in DFU mode.
    // Otherwise current and age stay at their defaults.
    if (info && !info->inDFU) {
        verdict.current = info->fwVersion;
        const int order = compareVersions(image.version, info->fwVersion);
        verdict.age =
            order > 0 ? FirmwareAge::Newer : (order == 0 ? FirmwareAge::Same : FirmwareAge::Older);
    }
    // A wrong-device refusal takes precedence. allowOlder only lifts the not-newer refusal.
    if (!verdict.forDevice) {
        verdict.refusal = wrongFirmware(id, image, source);
    } else if (!verdict.newer() && !allowOlder) {
        verdict.refusal = notNewer(id, verdict);
    }
    return verdict;
}

} // namespace vexa::host
