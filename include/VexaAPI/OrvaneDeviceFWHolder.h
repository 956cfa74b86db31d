#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <cstdint>
#include <vector>

namespace ORV {

// A firmware image with the vendor/product it targets and the version it carries.
// Loading from files and buffers comes with the firmware-image support.
class VEXAAPI_EXPORT OrvaneDeviceFWHolder {
public:
    uint16_t vid = 0;
    uint16_t pid = 0;
    OrvaneDeviceVersionTriple version;
    std::vector<uint8_t> image;
};

} // namespace ORV
