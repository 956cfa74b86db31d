/*
 * Holds what a backend reports about an opened device, whether it is in DFU mode included, plus
 * bcdDevice decoding and stream printing.
 */
#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

#include <cstdint>
#include <iosfwd>
#include <string>

namespace ORV {

struct OrvaneDeviceInfo {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    OrvaneDeviceVersionTriple releaseNumber;
    OrvaneDeviceVersionTriple fwVersion;
    OrvaneDeviceVersionPair apiVersion;
    // OrvaneDevice treats an opened device with this flag set as not being in application mode.
    bool inDFU = false;
};

// Decodes a USB bcdDevice release number: 0x0123 is 1.2.3, 0x1203 is 12.0.3.
VEXAAPI_EXPORT OrvaneDeviceVersionTriple releaseNumberFromBcd(uint16_t bcdDevice);

VEXAAPI_EXPORT std::ostream& operator<<(std::ostream& os, const OrvaneDeviceInfo& info);

} // namespace ORV
