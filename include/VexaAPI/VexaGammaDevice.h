#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/LegacyVexaDevice.h>

namespace ORV {

// The VexaGamma model: one fixed catalogue, bound as version 0.0 without version matching. Its
// firmware version is the device's release number.
class VEXAAPI_EXPORT VexaGammaDevice : public LegacyVexaDevice {
public:
    using LegacyVexaDevice::LegacyVexaDevice;

    int open(bool allowDFU) override;
};

} // namespace ORV
