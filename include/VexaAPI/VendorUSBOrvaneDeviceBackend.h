#pragma once

#include <VexaAPI/Export.h>
#include <VexaAPI/IOrvaneDeviceBackend.h>
#include <VexaAPI/IVendorUSBBackendStrategy.h>

#include <cstdint>
#include <memory>

namespace ORV {

// A backend that moves device messages as control requests on endpoint 0. The framing is
// a strategy chosen once per backend object; the transfers themselves are two primitives
// that a concrete backend supplies over its USB access.
class VEXAAPI_EXPORT VendorUSBOrvaneDeviceBackend : public IOrvaneDeviceBackend {
public:
    // Values of protocolKind(); each but None comes with the strategy of the same name.
    static constexpr uint32_t kProtocolNone = 0;
    static constexpr uint32_t kProtocolMK2 = 1;
    static constexpr uint32_t kProtocolLegacyUAC1 = 2;
    static constexpr uint32_t kProtocolLegacyUAC2 = 3;

    VendorUSBOrvaneDeviceBackend();
    ~VendorUSBOrvaneDeviceBackend() override;

    // Hand the message operations to the chosen strategy. Without one they throw
    // Exceptions::USBBackendException.
    int protoVersion(OrvaneDeviceVersionPair& version) override;
    int read(IMessage& message) const override;
    int write(const IMessage& message) const override;

    // The control-request primitives. `vendor` selects a vendor request (else a class
    // request); the recipient is the device's vendor-specific interface, whose number
    // replaces the low byte of `index`. They move `length` bytes in the data stage, return
    // the bytes actually moved and throw Exceptions::USBBackendException on failure.
    virtual int inCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index,
                              uint8_t* data, uint16_t length) const = 0;
    virtual int outCtrlRequest(bool vendor, uint8_t request, uint16_t value, uint16_t index,
                               const uint8_t* data, uint16_t length) const = 0;

    uint32_t protocolKind() const { return protocolKind_; }
    IVendorUSBBackendStrategy* strategy() const { return strategy_.get(); }

    // Installs a new strategy of the given kind, destroying the previous one, so that kind
    // and strategy always agree. kProtocolNone removes the strategy. Any other value
    // throws std::invalid_argument and changes nothing.
    void selectProtocol(uint32_t kind);

private:
    IVendorUSBBackendStrategy& chosenStrategy() const;

    std::unique_ptr<IVendorUSBBackendStrategy> strategy_;
    uint32_t protocolKind_ = kProtocolNone;
};

} // namespace ORV
