#pragma once

#include <VexaAPI/OrvaneDeviceID.h>

#include <cstddef>
#include <optional>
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

} // namespace ORV
