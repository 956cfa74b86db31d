#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>

#include <vector>

namespace ORV {

// Lists the attached devices that a configuration accepts from the system's device
// registry, without opening any of them. Devices without a serial-number string are never
// listed.
class VEXAAPI_EXPORT OrvaneDeviceIOKitExplorer {
public:
    static std::vector<OrvaneDeviceID> listDevices(const OrvaneDeviceConf& conf);
};

} // namespace ORV
