#pragma once

#include <VexaAPI/VexaAPI.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

    // The serial numbers of the devices, in the order given.
    std::vector<std::string> serials() const;
    // Takes the device with `serial` off the bus, as a pulled cable does, or puts it back
    // at its port. False when it already is off (or on) the bus; Error (device-not-found)
    // for a serial number that none of these devices has. Thread-safe.
    bool unplug(std::string_view serial);
    bool plug(std::string_view serial);

private:
    struct Emulated {
        std::shared_ptr<ORV::Emulation::EmulatedUsbDevice> device;
        std::string serial;
    };
    const Emulated& find(std::string_view serial) const;
    // The device's id on the bus now (a device that restarted came back under a new one).
    std::optional<ORV::Emulation::EmulatedBus::DeviceId> busIdOf(const Emulated& emulated) const;

    std::shared_ptr<ORV::Emulation::EmulatedBus> bus_;
    std::vector<Emulated> devices_;
};

// The identity an emulated device shows on the bus, read from its descriptors; nothing when
// they cannot be read.
std::optional<ORV::OrvaneDeviceID>
emulatedIdentityOf(const ORV::Emulation::EmulatedUsbDevice& device);

} // namespace vexa::host
