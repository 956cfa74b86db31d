#pragma once

#include <VexaAPI/EmulatedUsbDevice.h>
#include <VexaAPI/Export.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ORV::Emulation {

// Which control requests a fault applies to; unset members match anything.
struct VEXAAPI_EXPORT RequestPattern {
    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;

    bool matches(const SetupPacket& setup) const;
};

struct ControlFault {
    enum class Kind : uint8_t {
        Stall,      // the device stalls the request
        Timeout,    // the device never answers (the host's time-out ends the transfer)
        ShortReply, // an IN request is answered normally but with at most replyLength bytes;
                    // OUT requests pass unaffected and do not count
        Disconnect, // the device leaves the bus during the request
    };

    RequestPattern when;
    Kind kind = Kind::Stall;
    size_t replyLength = 0;
    // Matching requests to let through before the fault strikes.
    unsigned skip = 0;
    // How many matching requests the fault strikes; unset: every one from then on.
    std::optional<unsigned> times = 1;
};

} // namespace ORV::Emulation
