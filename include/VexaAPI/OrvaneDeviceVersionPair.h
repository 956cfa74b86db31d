/*
 * Defines a two-part version, used for the message-protocol version, with equality.
 */
#pragma once

#include <VexaAPI/Export.h>

#include <cstdint>

namespace ORV {

struct OrvaneDeviceVersionPair {
    uint16_t major = 0;
    uint16_t minor = 0;
};

VEXAAPI_EXPORT bool operator==(const OrvaneDeviceVersionPair& a, const OrvaneDeviceVersionPair& b);

} // namespace ORV
