#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IVendorUSBBackendStrategy.h>

namespace ORV {

// Message framing of first-generation devices on Audio Class 1.0: the audio-class memory requests
// GET_MEM/SET_MEM on entity 0x33 with the message identifier as memory offset.
class VEXAAPI_EXPORT LegacyUAC1VendorUSBBackendStrategy : public IVendorUSBBackendStrategy {
public:
    int protoVersion(const VendorUSBOrvaneDeviceBackend* backend,
                     OrvaneDeviceVersionPair& version) override;
    int read(const VendorUSBOrvaneDeviceBackend* backend, IMessage& message) const override;
    int write(const VendorUSBOrvaneDeviceBackend* backend, const IMessage& message) const override;
};

} // namespace ORV
