#pragma once

#include <VexaAPI/EmulatedControlFault.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace ORV::Emulation {

// Faults a test or tool arms on a device. Thread-safe: faults are armed from a test thread
// while the bus adapter serves requests on its own.
class ControlFaultPlan {
public:
    void add(ControlFault fault);
    void clear();
    bool empty() const;

    // The fault that strikes this request, if any, counting it as used.
    std::optional<ControlFault> take(const SetupPacket& setup);

    // How often faults struck so far.
    unsigned struck() const;

private:
    mutable std::mutex mutex_;
    std::vector<ControlFault> faults_;
    unsigned struck_ = 0;
};

} // namespace ORV::Emulation
