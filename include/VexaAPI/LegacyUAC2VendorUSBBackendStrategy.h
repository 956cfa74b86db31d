#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IVendorUSBBackendStrategy.h>

namespace ORV {

// Message framing of first-generation devices on Audio Class 2.0: the audio-class MEM request on
// entity 0x33 in both directions, the message identifier as memory offset.
class VEXAAPI_EXPORT LegacyUAC2VendorUSBBackendStrategy : public IVendorUSBBackendStrategy {
public:
    int protoVersion(const VendorUSBOrvaneDeviceBackend* backend,
                     OrvaneDeviceVersionPair& version) override;
    int read(const VendorUSBOrvaneDeviceBackend* backend, IMessage& message) const override;
    int write(const VendorUSBOrvaneDeviceBackend* backend, const IMessage& message) const override;
};

} // namespace ORV
