#pragma once

#include <VexaAPI/IMessage.h>
#include <VexaAPI/OrvaneDeviceVersionPair.h>

#include <cstdint>

namespace ORV {

class VendorUSBOrvaneDeviceBackend;

namespace ControlRequestFraming {

// wLength for a message body. A body that a control transfer cannot carry is refused
// with std::invalid_argument instead of being cut to 16 bits.
uint16_t wireLength(const IMessage& message);

// Issues an IN request for the two version bytes (major, minor) and stores them in
// `version` when both came back. Returns the bytes received.
int readProtocolVersion(const VendorUSBOrvaneDeviceBackend& backend, bool vendor, uint8_t request,
                        uint16_t value, uint16_t index, OrvaneDeviceVersionPair& version);

} // namespace ControlRequestFraming
} // namespace ORV
