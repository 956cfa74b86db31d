#pragma once

#include <VexaAPI/EmulatedUsbDevice.h>
#include <VexaAPI/Export.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace ORV::Emulation {

// An in-process USB bus of emulated devices. Installed, it replaces the system's USB stack
// for the whole process: device lists, hot-plug events, opening devices and every control
// transfer then reach the devices plugged into this bus and nothing else. A host installs
// it before its first use of the library to run without hardware:
//
//     auto bus = ORV::Emulation::EmulatedBus::install();
//     auto id = bus->plug(myDevice);
//     ... use the library as usual ...
//     bus->unplug(id);
//
// The bus serves the operating system's part of USB itself: device enumeration and standard
// GET_DESCRIPTOR requests (from the device's descriptors); every other control request,
// SET_CONFIGURATION and SET_INTERFACE included, goes to the device's control(). All members
// are thread-safe: a hot-plug detector thread may watch while the host thread plugs.
//
// The host side keeps the Linux kernel's rules, so that what works here works on a real
// machine. Each open of a device is one open file of its node, and interface claims belong
// to the file that made them:
// - vendor requests pass without a claim;
// - class and standard requests addressed to an interface (its number in the low byte of
//   wIndex) claim it implicitly, and fail (kIOReturnIOError, the kernel's EBUSY as libusb
//   reports it) while a kernel driver or another file holds it;
// - claiming an interface that a kernel driver or another file holds fails with
//   kIOReturnBusy, one the configuration lacks with kIOReturnNotFound;
// - SET_CONFIGURATION fails with kIOReturnBusy while any interface is claimed or bound;
// - a node the user may not open fails with kIOReturnNotPrivileged;
// - a device that restarts comes back at the same location with a new address.
// The audio-control and audio-streaming interfaces are bound to the kernel's audio driver
// unless the device is plugged in without it (PlugOptions), and nothing detaches it.
//
// The family's emulated devices restart by themselves (DFU_DETACH, the restart requests,
// the end of a firmware download): the bus takes such a device off and reports the removal,
// then plugs it in again at the same location once its delay has passed on the library's
// clock (real time, unless the library's own tests replaced it), and reports the arrival. The
// return happens at the latest with the first listing, open or monitor wait at or after that time;
// a thread of the bus also carries it out so that waiting detectors see it. unplugAll() also drops
// devices that are away restarting.
class VEXAAPI_EXPORT EmulatedBus {
public:
    using DeviceId = uint32_t;

    // Control transfers that reached devices (all kinds, SET_CONFIGURATION and SET_INTERFACE
    // included), of which standard GET_DESCRIPTOR requests, and user clients opened on
    // devices (device and interface clients). Listing devices and reading their
    // properties is not device traffic and counts nowhere.
    struct Counters {
        uint64_t controlTransfers = 0;
        uint64_t descriptorRequests = 0;
        uint64_t opens = 0;
    };

    // How the emulated kernel treats a device it enumerates.
    struct PlugOptions {
        // The audio interfaces are bound to the kernel's audio driver, as on a system where
        // its module is loaded; false: they are free, as without the module.
        bool audioDriver = true;
        // The device node may not be opened by this user (no udev rule, another seat).
        bool inaccessible = false;
        // The node may not be opened for this long after each arrival (the plug-in and every
        // return from a restart), as before udev has applied its permissions; time of the
        // library's clock.
        std::chrono::milliseconds inaccessibleFor{0};
    };

    EmulatedBus();
    ~EmulatedBus();
    EmulatedBus(const EmulatedBus&) = delete;
    EmulatedBus& operator=(const EmulatedBus&) = delete;

    // Creates a bus and makes it the process's USB stack. Devices, enumerators and hot-plug
    // detectors created afterwards use it; objects already open keep the stack they opened
    // on, so install before the first use.
    static std::shared_ptr<EmulatedBus> install();
    // Makes `bus` the process's USB stack (see install()).
    static void install(const std::shared_ptr<EmulatedBus>& bus);
    // Returns the process to the system's USB stack.
    static void uninstall();
    // The bus that is the process's USB stack, while its owners keep it alive; null when
    // the system's stack is in use. Lets code outside the library (a substitute for an
    // external DFU library, say) reach the same devices.
    static std::shared_ptr<EmulatedBus> installed();

    // Attaches a device and reports its arrival. The bus reads its descriptors and strings
    // now, as an operating system does at enumeration. Returns its id on this bus (never
    // 0); a null device gives 0 and changes nothing. A family device that is away restarting
    // (or about to leave for it) is powered up afresh: it works at once in the mode it was
    // restarting into, also when it was never to come back by itself, and the bus no longer
    // brings it back.
    DeviceId plug(std::shared_ptr<EmulatedUsbDevice> device);
    // The same with the kernel's treatment of the device; a device that restarts keeps it.
    DeviceId plug(std::shared_ptr<EmulatedUsbDevice> device, const PlugOptions& options);
    // Detaches a device and reports its removal; its open clients then fail with
    // kIOReturnNoDevice. False when the id is not attached.
    bool unplug(DeviceId id);
    void unplugAll();
    // Attached devices in plug order. Restarted devices that are due back by the process
    // clock are plugged back first, as for every other listing.
    std::vector<DeviceId> devices() const;
    std::shared_ptr<EmulatedUsbDevice> device(DeviceId id) const;

    // Fault injection at the bus. The device leaves the bus when the n-th control transfer
    // from now reaches it (n >= 1; that transfer fails with kIOReturnNoDevice and the
    // removal is reported); 0 cancels. False when the id is not attached.
    bool disconnectAtTransfer(DeviceId id, uint64_t n);
    // Ends IN transfers that return fewer bytes than asked for with kIOReturnUnderrun (the
    // byte count still set), as some host controllers do, instead of success.
    bool setUnderrunOnShortReplies(DeviceId id, bool on);

    // The kernel's audio driver of the device runs a stream at `rateHz` (a program plays or
    // records through its sound card), or, with nullopt, no stream. The driver reports the
    // rate of a running stream to whoever asks the audio system. False when the id is not
    // attached or no audio driver is bound to the device. A device that restarts comes
    // back without a stream.
    bool setAudioStream(DeviceId id, std::optional<uint32_t> rateHz);

    Counters counters() const;
    // The counters of one device (zero for an unknown id).
    Counters counters(DeviceId id) const;
    void resetCounters();

    // The library's side of the bus.
    class Impl;
    const std::shared_ptr<Impl>& impl() const { return impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

} // namespace ORV::Emulation
