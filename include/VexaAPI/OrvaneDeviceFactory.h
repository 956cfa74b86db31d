#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/OrvaneDeviceConf.h>
#include <VexaAPI/OrvaneDeviceID.h>

#include <array>
#include <memory>

namespace ORV {

// Maps an identity to the device model class that serves it. The model sets are walked in
// a fixed order and the first set that accepts the vendor/product pair decides, so a pair
// listed by two models belongs to the earlier one.
class VEXAAPI_EXPORT OrvaneDeviceFactory {
public:
    // The device model for `id` over `backend`, constructed with the matched model set and
    // not opened; empty (and the backend destroyed) when no model accepts the identity.
    static std::unique_ptr<OrvaneDevice>
    makeDevice(const OrvaneDeviceID& id, std::unique_ptr<IOrvaneDeviceBackend>&& backend);

    struct SupportedDevice {
        // The model set (a static table that lives as long as the process).
        const OrvaneDeviceConf& (*conf)();
        std::unique_ptr<OrvaneDevice> (*make)(const OrvaneDeviceID& id,
                                              const OrvaneDeviceConf& conf,
                                              std::unique_ptr<IOrvaneDeviceBackend>&& backend);
    };
    static const std::array<SupportedDevice, 9> mSupportedDevices;
};

} // namespace ORV
