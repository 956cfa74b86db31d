#pragma once

#include "transport/usb/emulation/EmulatedUsbDevice.h"

#include <optional>

namespace ORV::Emulation {

// Optional second face of an emulated device: a chance to answer a request before the bus
// adapter serves it from the descriptors (standard GET_DESCRIPTOR). Injected faults on
// descriptor and string reads use it. Adapters look for it with dynamic_cast; a device
// without it is served as usual.
class EmulatedRequestInterceptor {
public:
    virtual ~EmulatedRequestInterceptor() = default;

    // A reply that replaces the adapter's own, or nothing to let the adapter go on.
    virtual std::optional<ControlReply> intercept(const SetupPacket& setup) = 0;
};

} // namespace ORV::Emulation
