#pragma once

#include "transport/usb/emulation/EmulatedUsbDevice.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace ORV::Emulation {

// How a device generation frames its messages in control requests on endpoint 0.
enum class MessageFraming : uint8_t {
    Mk2,        // vendor requests 0x00 (version) and 0x01 (messages), API major in wIndex
    LegacyUac1, // Audio Class 1.0 GET_MEM / SET_MEM on entity 0x33
    LegacyUac2, // Audio Class 2.0 MEM on entity 0x33
};

std::string_view toString(MessageFraming framing);

// One message operation recognised in a control request.
struct MessageRequest {
    enum class Kind : uint8_t { ProtocolVersion, Read, Write };
    Kind kind = Kind::Read;
    uint8_t messageId = 0;
    // The API major the host put into wIndex (MK2 only); legacy framings carry none.
    std::optional<uint8_t> apiMajor;
};

// Entity of the audio-class memory that holds the messages of a legacy device.
constexpr uint8_t kLegacyMemoryEntity = 0x33;
// Memory offset of the protocol version on a legacy device.
constexpr uint16_t kLegacyVersionOffset = 0x000A;

// Recognises a message request of `framing` addressed to `vendorInterface`. Anything else,
// including a request of another framing, gives nothing.
//
// The legacy version request and a read of message 10 are the same request on the wire
// (memory offset 10): it is reported as a Read of message 10, and the device decides.
std::optional<MessageRequest> decodeMessageRequest(MessageFraming framing, const SetupPacket& setup,
                                                   uint8_t vendorInterface);

// The setup packet a host sends for `request` in `framing`; the inverse of the decoder,
// used by tests and tools that act as a host.
SetupPacket encodeMessageRequest(MessageFraming framing, const MessageRequest& request,
                                 uint8_t vendorInterface, uint16_t length);

} // namespace ORV::Emulation
