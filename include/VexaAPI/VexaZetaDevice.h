#pragma once

#include <VexaAPI/BaseVexaDevice.h>
#include <VexaAPI/Export.h>

namespace ORV {

// The VexaZeta model: binds the catalogue of ORV::VexaZeta::known_apis that matches the device.
class VEXAAPI_EXPORT VexaZetaDevice : public BaseVexaDevice {
public:
    using BaseVexaDevice::BaseVexaDevice;

    int open(bool allowDFU) override;
};

} // namespace ORV
