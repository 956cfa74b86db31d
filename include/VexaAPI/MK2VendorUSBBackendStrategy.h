#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IVendorUSBBackendStrategy.h>

namespace ORV {

// Message framing of second-generation devices: vendor requests 0x00 (version) and 0x01 (messages),
// the message's major protocol version in the high byte of wIndex.
class VEXAAPI_EXPORT MK2VendorUSBBackendStrategy : public IVendorUSBBackendStrategy {
public:
    int protoVersion(const VendorUSBOrvaneDeviceBackend* backend,
                     OrvaneDeviceVersionPair& version) override;
    int read(const VendorUSBOrvaneDeviceBackend* backend, IMessage& message) const override;
    int write(const VendorUSBOrvaneDeviceBackend* backend, const IMessage& message) const override;
};

} // namespace ORV
