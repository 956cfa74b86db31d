#pragma once

#include <VexaHost/Error.h>

#include <VexaAPI/VexaAPI.h>

#include <optional>
#include <string>

namespace vexa::host {

// Where an image's version stands against the firmware a device runs.
enum class FirmwareAge { Newer, Same, Older };

// Whether a firmware image suits an opened device, and why.
struct FirmwareVerdict {
    // The image is for the device's model (vendor and product, also in DFU mode).
    bool forDevice = false;
    // What the device runs; nothing in DFU mode, where there is no firmware to compare with
    // and any image counts as newer (the device is being recovered).
    std::optional<ORV::OrvaneDeviceVersionTriple> current;
    ORV::OrvaneDeviceVersionTriple image;
    FirmwareAge age = FirmwareAge::Newer;
    // Why the image must not be installed: wrong-firmware (another model) or nothing-to-do
    // (not newer, and older images were not allowed); nothing when it may be installed.
    std::optional<Error> refusal;

    bool newer() const { return age == FirmwareAge::Newer; }
    bool installable() const { return !refusal; }
};

// Judges `image` (from the file `source`) for `device`: model match, then newer, same or
// older than what it runs; `allowOlder` lets the same or an older version through (a
// reinstall or a downgrade).
FirmwareVerdict judgeFirmware(ORV::OrvaneDevice& device, const ORV::OrvaneDeviceFWHolder& image,
                              const std::string& source, bool allowOlder);

} // namespace vexa::host
