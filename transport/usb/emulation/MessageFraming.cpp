/*
 * Translates between message operations and the control-request setup packets of the three
 * framings. decodeMessageRequest filters a packet by interface, then by framing-specific request
 * type and code, and yields a Read, Write or ProtocolVersion. encodeMessageRequest builds the
 * packet a host would send for such an operation. The two share the constants below, so they stay
 * in step.
 */
#include "transport/usb/emulation/MessageFraming.h"

namespace ORV::Emulation {

namespace {

constexpr uint8_t kVendorIn = 0xC1;
constexpr uint8_t kVendorOut = 0x41;
constexpr uint8_t kClassIn = 0xA1;
constexpr uint8_t kClassOut = 0x21;

constexpr uint8_t kMk2Version = 0x00;
constexpr uint8_t kMk2Message = 0x01;
constexpr uint8_t kUac1GetMem = 0x85;
constexpr uint8_t kUac1SetMem = 0x05;
constexpr uint8_t kUac2Mem = 0x03;

uint8_t lowByte(uint16_t v) {
    return static_cast<uint8_t>(v & 0xFF);
}
uint8_t highByte(uint16_t v) {
    return static_cast<uint8_t>(v >> 8);
}

} // namespace

std::string_view toString(MessageFraming framing) {
    switch (framing) {
    case MessageFraming::Mk2:
        return "MK2";
    case MessageFraming::LegacyUac1:
        return "legacy UAC1";
    case MessageFraming::LegacyUac2:
        return "legacy UAC2";
    }
    // Reached only for a value outside the enumerators.
    return "unknown";
}

std::optional<MessageRequest> decodeMessageRequest(MessageFraming framing, const SetupPacket& setup,
                                                   uint8_t vendorInterface) {
    // The low byte of wIndex names the interface. A request aimed at any other interface is not a
    // message request.
    if (lowByte(setup.wIndex) != vendorInterface) {
        return std::nullopt;
    }
    // Message identifiers are one byte: a request with a high byte in wValue addresses
    // something else.
    if (highByte(setup.wValue) != 0) {
        return std::nullopt;
    }
    // Taken before the framing branches. The MK2 version request additionally demands that it be
    // 0.
    const uint8_t id = lowByte(setup.wValue);

    if (framing == MessageFraming::Mk2) {
        if (setup.bmRequestType == kVendorIn && setup.bRequest == kMk2Version) {
            // The version request carries no message ID or API major, so any nonzero value rejects
            // it.
            if (setup.wValue != 0 || highByte(setup.wIndex) != 0) {
                return std::nullopt;
            }
            return MessageRequest{MessageRequest::Kind::ProtocolVersion, 0, std::nullopt};
        }
        if (setup.bRequest != kMk2Message) {
            return std::nullopt;
        }
        if (setup.bmRequestType == kVendorIn) {
            // The high byte of wIndex is the host's API major. For example, wIndex 0x0203 means
            // interface 3 and API major 2.
            return MessageRequest{MessageRequest::Kind::Read, id, highByte(setup.wIndex)};
        }
        if (setup.bmRequestType == kVendorOut) {
            return MessageRequest{MessageRequest::Kind::Write, id, highByte(setup.wIndex)};
        }
        return std::nullopt;
    }

    // Legacy requests must address the memory entity in the high byte of wIndex.
    if (highByte(setup.wIndex) != kLegacyMemoryEntity) {
        return std::nullopt;
    }
    // Audio Class 2.0 uses one request code for both directions, so only bmRequestType tells a
    // read from a write there.
    const uint8_t readRequest = framing == MessageFraming::LegacyUac1 ? kUac1GetMem : kUac2Mem;
    const uint8_t writeRequest = framing == MessageFraming::LegacyUac1 ? kUac1SetMem : kUac2Mem;
    if (setup.bmRequestType == kClassIn && setup.bRequest == readRequest) {
        return MessageRequest{MessageRequest::Kind::Read, id, std::nullopt};
    }
    if (setup.bmRequestType == kClassOut && setup.bRequest == writeRequest) {
        return MessageRequest{MessageRequest::Kind::Write, id, std::nullopt};
    }
    return std::nullopt;
}

SetupPacket encodeMessageRequest(MessageFraming framing, const MessageRequest& request,
                                 uint8_t vendorInterface, uint16_t length) {
    SetupPacket s;
    s.wLength = length;
    // ProtocolVersion and Read both move data to the host, so both are IN requests.
    const bool in = request.kind != MessageRequest::Kind::Write;
    if (framing == MessageFraming::Mk2) {
        s.bmRequestType = in ? kVendorIn : kVendorOut;
        if (request.kind == MessageRequest::Kind::ProtocolVersion) {
            s.bRequest = kMk2Version;
            s.wValue = 0;
            s.wIndex = vendorInterface;
        } else {
            s.bRequest = kMk2Message;
            s.wValue = request.messageId;
            // An absent API major is encoded as 0, which decodes back as apiMajor 0 rather than as
            // nothing.
            s.wIndex = static_cast<uint16_t>(request.apiMajor.value_or(0) << 8 | vendorInterface);
        }
        return s;
    }
    s.bmRequestType = in ? kClassIn : kClassOut;
    if (framing == MessageFraming::LegacyUac1) {
        s.bRequest = in ? kUac1GetMem : kUac1SetMem;
    } else {
        s.bRequest = kUac2Mem;
    }
    s.wValue = request.kind == MessageRequest::Kind::ProtocolVersion ? kLegacyVersionOffset
                                                                     : request.messageId;
    s.wIndex = static_cast<uint16_t>(kLegacyMemoryEntity << 8 | vendorInterface);
    return s;
}

} // namespace ORV::Emulation
