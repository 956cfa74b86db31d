#pragma once

#include <VexaHost/DeviceDirectory.h>
#include <VexaHost/FirmwareFile.h>
#include <VexaHost/FirmwareSuitability.h>

#include <VexaAPI/VexaAPI.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vexa::host {

struct FirmwareUpdateOptions {
    // Download with the library's own DFU engine instead of the external DFU library.
    bool fallback = false;
    // Also install an image that is not newer than what the device runs.
    bool allowOlder = false;
    // How long the device may take to restart into its application after a download, and
    // to show up again after a failed one (a boot loader that re-enumerates).
    std::chrono::milliseconds returnTimeout{60'000};
    std::chrono::milliseconds reappearTimeout{5'000};
    // How often progress is reported and the bus is looked at while waiting.
    std::chrono::milliseconds pollInterval{100};
};

// Called on the calling thread while the image goes out: bytes sent so far, image size.
using FirmwareProgress = std::function<void(std::size_t sent, std::size_t total)>;

// What an update did.
struct FirmwareUpdateResult {
    std::string serial;
    std::string model;
    // What the device ran before; nothing when it was in DFU mode.
    std::optional<ORV::OrvaneDeviceVersionTriple> previous;
    // What it runs now; nothing when it stays in DFU mode (some boot loaders start new
    // firmware only after a power cycle: the firmware is written all the same).
    std::optional<ORV::OrvaneDeviceVersionTriple> now;
    // Things to tell the user that do not make the update fail.
    std::vector<std::string> warnings;
};

// Whether `file` may be installed on an opened `device` (application or DFU mode), as the
// update checks it before anything is sent. Error: invalid-firmware (not firmware the library
// takes), wrong-firmware, nothing-to-do (not newer, and older images not allowed),
// dfu-library-missing (the external DFU library is needed and not usable).
FirmwareVerdict checkFirmwareUpdate(ORV::OrvaneDevice& device, const FirmwareFile& file,
                                    const FirmwareUpdateOptions& options);

// Installs `file` on an opened `device`: checks it (checkFirmwareUpdate), downloads it,
// reporting progress, then finds the restarted device in `directory` by its serial number
// and reads the version it runs. The download cannot be interrupted. Error (device-failure)
// when the download fails (saying where the device went and what to do next), when the
// device does not come back, or comes back with another version than the image's. The
// device is closed afterwards; open it again from the directory.
FirmwareUpdateResult updateFirmware(const DeviceDirectory& directory, ORV::OrvaneDevice& device,
                                    const FirmwareFile& file, const FirmwareUpdateOptions& options,
                                    const FirmwareProgress& progress = {});

} // namespace vexa::host
