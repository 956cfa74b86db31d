#pragma once

#include <VexaAPI/Export.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace ORV {

// Identity of one device on the bus. Serial numbers compare case-insensitively over the
// length of the shorter one, so an empty serial matches every device of the same vid/pid.
struct OrvaneDeviceID {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string serialNumber;
};

VEXAAPI_EXPORT bool isSerialNumberEqual(const OrvaneDeviceID& a, const OrvaneDeviceID& b);
VEXAAPI_EXPORT bool operator==(const OrvaneDeviceID& a, const OrvaneDeviceID& b);
VEXAAPI_EXPORT bool operator!=(const OrvaneDeviceID& a, const OrvaneDeviceID& b);
VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os, const OrvaneDeviceID& id);

} // namespace ORV
