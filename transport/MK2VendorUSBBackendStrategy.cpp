/*
 * Implements the MK2 strategy, which uses vendor control requests: one request code reads the
 * version, and another moves messages in both directions. A message travels with its identifier in
 * wValue and the API major version in the high byte of wIndex.
 */
#include <VexaAPI/MK2VendorUSBBackendStrategy.h>
#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include "transport/ControlRequestFraming.h"

namespace ORV {

namespace {

constexpr bool kVendorRequest = true;
constexpr uint8_t kRequestVersion = 0x00;
constexpr uint8_t kRequestMessage = 0x01;

// The device checks the layout generation the host speaks from the high byte of wIndex.
uint16_t messageIndex(const IMessage& message) {
    // Example: API major version 3 gives wIndex 0x0300. The low byte stays zero and carries no
    // message data.
    return static_cast<uint16_t>(message.apiMajorVersion() << 8);
}

} // namespace

int MK2VendorUSBBackendStrategy::protoVersion(const VendorUSBOrvaneDeviceBackend* backend,
                                              OrvaneDeviceVersionPair& version) {
    // The version request carries zero in both wValue and wIndex.
    return ControlRequestFraming::readProtocolVersion(*backend, kVendorRequest, kRequestVersion,
                                                      0x0000, 0x0000, version);
}

int MK2VendorUSBBackendStrategy::read(const VendorUSBOrvaneDeviceBackend* backend,
                                      IMessage& message) const {
    // Read and write differ only in direction and buffer constness. Both refuse oversize messages
    // through wireLength before anything is transferred.
    const uint16_t length = ControlRequestFraming::wireLength(message);
    return backend->inCtrlRequest(kVendorRequest, kRequestMessage, message.messageId(),
                                  messageIndex(message), message.data(), length);
}

int MK2VendorUSBBackendStrategy::write(const VendorUSBOrvaneDeviceBackend* backend,
                                       const IMessage& message) const {
    const uint16_t length = ControlRequestFraming::wireLength(message);
    return backend->outCtrlRequest(kVendorRequest, kRequestMessage, message.messageId(),
                                   messageIndex(message), message.data(), length);
}

} // namespace ORV
