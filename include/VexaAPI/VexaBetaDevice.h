#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/LegacyVexaDevice.h>

namespace ORV {

// The VexaBeta model: binds the catalogue of ORV::VexaBeta::known_apis that matches the device.
class VEXAAPI_EXPORT VexaBetaDevice : public LegacyVexaDevice {
public:
    using LegacyVexaDevice::LegacyVexaDevice;

    int open(bool allowDFU) override;
};

} // namespace ORV
