/*
 * Provides the framing shared by the USB backend strategies. wireLength() converts a message size
 * to the 16-bit control-transfer length with a range check. readProtocolVersion() performs the
 * two-byte version read.
 */
#include "transport/ControlRequestFraming.h"

#include <VexaAPI/VendorUSBOrvaneDeviceBackend.h>

#include <array>
#include <limits>
#include <stdexcept>

namespace ORV::ControlRequestFraming {

uint16_t wireLength(const IMessage& message) {
    const size_t size = message.size();
    // A size over 65535 would wrap when cast, so it is refused before any transfer is made.
    if (size > std::numeric_limits<uint16_t>::max()) {
        throw std::invalid_argument("Message too large for a control transfer.");
    }
    return static_cast<uint16_t>(size);
}

int readProtocolVersion(const VendorUSBOrvaneDeviceBackend& backend, bool vendor, uint8_t request,
                        uint16_t value, uint16_t index, OrvaneDeviceVersionPair& version) {
    std::array<uint8_t, 2> reply{};
    const int received = backend.inCtrlRequest(vendor, request, value, index, reply.data(),
                                               static_cast<uint16_t>(reply.size()));
    // A short reply leaves `version` untouched. The caller still gets the byte count and can judge
    // the reply by it.
    if (received >= static_cast<int>(reply.size())) {
        version.major = reply[0];
        version.minor = reply[1];
    }
    return received;
}

} // namespace ORV::ControlRequestFraming
