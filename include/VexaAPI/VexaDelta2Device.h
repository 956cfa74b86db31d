#pragma once

#include <VexaAPI/BaseVexaDevice.h>
#include <VexaAPI/Export.h>

namespace ORV {

// The VexaDelta2 model: binds the catalogue of ORV::VexaDelta2::known_apis that matches the device.
class VEXAAPI_EXPORT VexaDelta2Device : public BaseVexaDevice {
public:
    using BaseVexaDevice::BaseVexaDevice;

    int open(bool allowDFU) override;
};

} // namespace ORV
