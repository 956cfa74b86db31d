#pragma once

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <string>
#include <vector>

namespace vexa::host {

// Emulated devices of the family on the library's in-process emulated bus, which then
// stands in for the system's USB stack for the whole process. Each argument is
// MODEL[@MAJOR.MINOR] (the model's newest API version when the version is left out).
// Built before any other use of the library; the bus goes back to the system's stack when
// this object goes.
class EmulatedDevices {
public:
    // Raises Error (bad input) for an unknown model or version.
    explicit EmulatedDevices(const std::vector<std::string>& arguments);
    ~EmulatedDevices();
    EmulatedDevices(const EmulatedDevices&) = delete;
    EmulatedDevices& operator=(const EmulatedDevices&) = delete;

private:
    std::shared_ptr<ORV::Emulation::EmulatedBus> bus_;
};

} // namespace vexa::host
