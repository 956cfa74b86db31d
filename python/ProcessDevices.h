#pragma once

#include <VexaHost/DeviceDirectory.h>
#include <VexaHost/EmulatedDevices.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa::python {

// What stands in for the devices of this process: simulated devices while any simulated()
// block is open, and the emulated bus of an emulated() block (one at a time: the bus
// replaces the system's USB stack for the whole process). Thread-safe.
class ProcessDevices {
public:
    static ProcessDevices& instance();

    // The device directory for what is in place now.
    vexa::host::DeviceDirectory directory() const;

    void beginSimulated();
    void endSimulated();

    // Error (usage) when an emulated block is already open; unknown-model from the host
    // layer for a bad argument.
    std::shared_ptr<vexa::host::EmulatedDevices>
    beginEmulated(const std::vector<std::string>& models);
    void endEmulated(const std::shared_ptr<vexa::host::EmulatedDevices>& devices);

private:
    mutable std::mutex mutex_;
    int simulated_ = 0;
    std::shared_ptr<vexa::host::EmulatedDevices> emulated_;
};

} // namespace vexa::python
