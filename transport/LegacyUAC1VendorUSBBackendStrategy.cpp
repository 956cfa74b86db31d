/*
 * Implements the first-generation strategy. Every transfer is a non-vendor control request
 * addressed to the memory entity's wIndex, with the message identifier as wValue and the message
 * bytes as payload. The protocol version is read with the same GET request at the version offset.
 */
#include <VexaAPI/LegacyUAC1VendorUSBBackendStrategy.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include "transport/ControlRequestFraming.h"

namespace ORV {

namespace {

// GET_MEM and SET_MEM of Audio Class 1.0, addressed to the memory entity 0x33. Messages live at
// the memory offset of their identifier, the protocol version at offset 10.
constexpr bool kClassRequest = false;
constexpr uint8_t kRequestGetMem = 0x85;
constexpr uint8_t kRequestSetMem = 0x05;
constexpr uint16_t kMemoryEntityIndex = 0x3300;
constexpr uint16_t kVersionOffset = 0x000A;

} // namespace

// The version read passes kVersionOffset as wValue and the memory entity as wIndex. It goes
// through the shared helper, which fills `version` only on a full two-byte reply.
int LegacyUAC1VendorUSBBackendStrategy::protoVersion(const VendorUSBOrvaneDeviceBackend* backend,
                                                     OrvaneDeviceVersionPair& version) {
    return ControlRequestFraming::readProtocolVersion(*backend, kClassRequest, kRequestGetMem,
                                                      kVersionOffset, kMemoryEntityIndex, version);
}

int LegacyUAC1VendorUSBBackendStrategy::read(const VendorUSBOrvaneDeviceBackend* backend,
                                             IMessage& message) const {
    // wireLength throws before any transfer when the message does not fit a 16-bit length.
    const uint16_t length = ControlRequestFraming::wireLength(message);
    return backend->inCtrlRequest(kClassRequest, kRequestGetMem, message.messageId(),
                                  kMemoryEntityIndex, message.data(), length);
}

int LegacyUAC1VendorUSBBackendStrategy::write(const VendorUSBOrvaneDeviceBackend* backend,
                                              const IMessage& message) const {
    // The write uses the same wValue and wIndex as a read of the same message, so a message is
    // read and written at one memory offset.
    const uint16_t length = ControlRequestFraming::wireLength(message);
    return backend->outCtrlRequest(kClassRequest, kRequestSetMem, message.messageId(),
                                   kMemoryEntityIndex, message.data(), length);
}

} // namespace ORV
