#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IMessage.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>

namespace ORV {

class VendorUSBOrvaneDeviceBackend;

// How one device generation frames its messages as control requests on endpoint 0. The
// backend passes itself in so that the strategy can issue requests through its primitives;
// strategies hold no state of their own.
class VEXAAPI_EXPORT IVendorUSBBackendStrategy {
public:
    // Reads the device's message-protocol version; returns the bytes received. A reply
    // shorter than two bytes leaves `version` as it was.
    virtual int protoVersion(const VendorUSBOrvaneDeviceBackend* backend,
                             OrvaneDeviceVersionPair& version) = 0;
    // Fills the message body from the device; returns the bytes received.
    virtual int read(const VendorUSBOrvaneDeviceBackend* backend, IMessage& message) const = 0;
    // Sends the message body to the device; returns the bytes sent.
    virtual int write(const VendorUSBOrvaneDeviceBackend* backend,
                      const IMessage& message) const = 0;
    virtual ~IVendorUSBBackendStrategy();
};

} // namespace ORV
