#pragma once

#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ORV {

// Which listed device a firmware download goes to. Identities compare by the family's rule,
// under which a serial number equals every serial it is a prefix of (case-insensitively), so
// "AB12" also matches "ab1234". That rule alone would let a download reach another device
// whose serial merely starts the same way; here a full-length match wins, and a prefix
// match is taken only when it is the only candidate. Several prefix-only candidates are
// ambiguous and give no target. With compareVidPid false only the serial numbers are
// compared (the product ID changes in DFU mode).
std::optional<std::size_t> findFirmwareTarget(const std::vector<OrvaneDeviceID>& listed,
                                              const OrvaneDeviceID& wanted, bool compareVidPid);

// After the restart into DFU mode: which of the DFU-mode devices on the bus (`inDfuMode`,
// every one of the family and of `conf`) is the device `wanted` that was restarted. The
// serial number is all that survives the restart, so it decides, and the image must not
// reach another device whose serial merely resembles it:
//   - the same serial, full length (letter case aside), on a product of `conf`;
//   - else a serial one is a prefix of the other, only on a device whose vendor is one of the
//     family's and whose product is the DFU-mode counterpart of wanted's model, and only
//     when it is the one such device;
//   - an empty serial on either side identifies nothing: taken only when that device is the
//     only DFU-mode device of the family present.
// Several equal candidates are ambiguous and give no target.
std::optional<std::size_t> findRestartedDevice(const std::vector<OrvaneDeviceID>& inDfuMode,
                                               const OrvaneDeviceID& wanted,
                                               const OrvaneDeviceConf& conf);

// Whether `image`, checked for the device `wanted`, may go to the DFU-mode device `target`
// found after the restart: the target is the DFU-mode counterpart of wanted's model (outside
// the family: a product of `conf`), and an image that names its vendor and product in its
// header names one of the target's model (outside the family: of `conf`).
bool isImageForDfuModeDevice(std::span<const uint8_t> image, const OrvaneDeviceID& wanted,
                             const OrvaneDeviceID& target, const OrvaneDeviceConf& conf);

} // namespace ORV
