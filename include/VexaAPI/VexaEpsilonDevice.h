#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/LegacyVexaDevice.h>

namespace ORV {

// The VexaEpsilon model: binds the catalogue of ORV::VexaEpsilon::known_apis that matches the
// device.
class VEXAAPI_EXPORT VexaEpsilonDevice : public LegacyVexaDevice {
public:
    using LegacyVexaDevice::LegacyVexaDevice;

    int open(bool allowDFU) override;
};

} // namespace ORV
