#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/LegacyVexaDevice.h>

namespace ORV {

// The VexaDelta model: binds the catalogue of ORV::VexaDelta::known_apis that matches the device.
class VEXAAPI_EXPORT VexaDeltaDevice : public LegacyVexaDevice {
public:
    using LegacyVexaDevice::LegacyVexaDevice;

    int open(bool allowDFU) override;
};

} // namespace ORV
