#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/LegacyVexaDevice.h>

namespace ORV {

// The VexaAlpha model: binds the catalogue of ORV::VexaAlpha::known_apis that matches the device.
class VEXAAPI_EXPORT VexaAlphaDevice : public LegacyVexaDevice {
public:
    using LegacyVexaDevice::LegacyVexaDevice;

    int open(bool allowDFU) override;
};

} // namespace ORV
