/*
 * Routes the backend's protoVersion, read and write calls to one interchangeable protocol
 * strategy, passing the backend itself so the strategy can reach it. selectProtocol builds that
 * strategy from a protocol kind. It must be called with a kind other than kProtocolNone before any
 * forwarding call, because chosenStrategy throws USBBackendException while no strategy is held.
 */
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/LegacyUAC1VendorUSBBackendStrategy.h>
#include <VexaAPI/LegacyUAC2VendorUSBBackendStrategy.h>
#include <VexaAPI/MK2VendorUSBBackendStrategy.h>

#include <stdexcept>

namespace ORV {

VendorUSBOrvaneDeviceBackend::VendorUSBOrvaneDeviceBackend() = default;

VendorUSBOrvaneDeviceBackend::~VendorUSBOrvaneDeviceBackend() = default;

int VendorUSBOrvaneDeviceBackend::protoVersion(OrvaneDeviceVersionPair& version) {
    return chosenStrategy().protoVersion(this, version);
}

int VendorUSBOrvaneDeviceBackend::read(IMessage& message) const {
    return chosenStrategy().read(this, message);
}

int VendorUSBOrvaneDeviceBackend::write(const IMessage& message) const {
    return chosenStrategy().write(this, message);
}

void VendorUSBOrvaneDeviceBackend::selectProtocol(uint32_t kind) {
    // The strategy is built into a local first, so an unknown kind throws before strategy_ and
    // protocolKind_ change. kProtocolNone leaves it empty, which clears the strategy.
    std::unique_ptr<IVendorUSBBackendStrategy> next;
    switch (kind) {
    case kProtocolNone:
        break;
    case kProtocolMK2:
        next = std::make_unique<MK2VendorUSBBackendStrategy>();
        break;
    case kProtocolLegacyUAC1:
        next = std::make_unique<LegacyUAC1VendorUSBBackendStrategy>();
        break;
    case kProtocolLegacyUAC2:
        next = std::make_unique<LegacyUAC2VendorUSBBackendStrategy>();
        break;
    default:
        throw std::invalid_argument("Unknown message protocol kind.");
    }
    strategy_ = std::move(next);
    protocolKind_ = kind;
}

IVendorUSBBackendStrategy& VendorUSBOrvaneDeviceBackend::chosenStrategy() const {
    if (!strategy_) {
        throw Exceptions::USBBackendException("No message protocol chosen for the device.");
    }
    return *strategy_;
}

} // namespace ORV
