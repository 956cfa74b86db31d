#include <VexaAPI/LegacyUAC2VendorUSBBackendStrategy.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include "transport/ControlRequestFraming.h"

namespace ORV {

namespace {

// the MEM request of Audio Class 2.0, the same code in both directions, addressed to the memory
// entity 0x33. Messages live at the memory offset of their identifier, the protocol version at
// offset 10.
constexpr bool kClassRequest = false;
constexpr uint8_t kRequestGetMem = 0x03;
constexpr uint8_t kRequestSetMem = 0x03;
constexpr uint16_t kMemoryEntityIndex = 0x3300;
constexpr uint16_t kVersionOffset = 0x000A;

} // namespace

int LegacyUAC2VendorUSBBackendStrategy::protoVersion(const VendorUSBOrvaneDeviceBackend* backend,
                                                     OrvaneDeviceVersionPair& version) {
    return ControlRequestFraming::readProtocolVersion(*backend, kClassRequest, kRequestGetMem,
                                                      kVersionOffset, kMemoryEntityIndex, version);
}

int LegacyUAC2VendorUSBBackendStrategy::read(const VendorUSBOrvaneDeviceBackend* backend,
                                             IMessage& message) const {
    const uint16_t length = ControlRequestFraming::wireLength(message);
    return backend->inCtrlRequest(kClassRequest, kRequestGetMem, message.messageId(),
                                  kMemoryEntityIndex, message.data(), length);
}

int LegacyUAC2VendorUSBBackendStrategy::write(const VendorUSBOrvaneDeviceBackend* backend,
                                              const IMessage& message) const {
    const uint16_t length = ControlRequestFraming::wireLength(message);
    return backend->outCtrlRequest(kClassRequest, kRequestSetMem, message.messageId(),
                                   kMemoryEntityIndex, message.data(), length);
}

} // namespace ORV
