/*
 * Defines a three-part version, used for release numbers and firmware versions, with an exported
 * equality operator.
 */
#pragma once

#include <VexaAPI/Export.h>

#include <cstdint>

namespace ORV {

struct OrvaneDeviceVersionTriple {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t patch = 0;
};

VEXAAPI_EXPORT bool operator==(const OrvaneDeviceVersionTriple& a,
                               const OrvaneDeviceVersionTriple& b);

} // namespace ORV
