#pragma once

#include <VexaAPI/Export.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ORV::Emulation {

// The setup stage of a control transfer, as on the wire.
struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool isIn() const { return (bmRequestType & 0x80) != 0; }
};

// How the device ended a control transfer.
enum class ControlOutcome {
    Ack,          // data stage (if any) and status stage completed
    Stall,        // the device stalled the request
    Timeout,      // the device never answered
    Disconnected, // the device left the bus during the transfer
};

struct ControlReply {
    ControlOutcome outcome = ControlOutcome::Ack;
    // For IN requests: the bytes the device returns (may be shorter than wLength; the bus
    // cuts anything longer to wLength). For OUT requests: unused.
    std::vector<uint8_t> data;
};

enum class UsbSpeed { Low, Full, High, Super };

// An emulated USB device: its descriptors, its strings and a handler of control requests.
// It depends on no bus; an adapter (the in-process emulated bus or a umockdev testbed)
// serves standard requests from the descriptors and hands every other request to
// control(). Implementations lock their own state: adapters may call from other threads,
// and they never hold a lock of their own while calling into the device. A device that
// wants to answer descriptor requests itself (injected faults) also implements
// EmulatedRequestInterceptor (transport/usb/emulation/EmulatedRequestInterceptor.h).
class VEXAAPI_EXPORT EmulatedUsbDevice {
public:
    virtual ~EmulatedUsbDevice() = default;

    // 18-byte device descriptor.
    virtual std::vector<uint8_t> deviceDescriptor() const = 0;
    // The whole configuration descriptor (configuration, interfaces, class-specific and
    // endpoint descriptors), wTotalLength bytes.
    virtual std::vector<uint8_t> configurationDescriptor() const = 0;
    // String descriptor text by index and language; index 0 is served from languages().
    virtual std::optional<std::u16string> stringDescriptor(uint8_t index,
                                                           uint16_t languageId) const = 0;
    virtual std::vector<uint16_t> languages() const { return {0x0409}; }
    virtual UsbSpeed speed() const = 0;
    // Location in the macOS form: bus number in the top byte, then one nibble per hub port.
    virtual uint32_t locationId() const = 0;

    // Any control request that is not a standard GET_DESCRIPTOR. `out` holds the data
    // stage of an OUT request (wLength bytes).
    virtual ControlReply control(const SetupPacket& setup, std::span<const uint8_t> out) = 0;
};

} // namespace ORV::Emulation
