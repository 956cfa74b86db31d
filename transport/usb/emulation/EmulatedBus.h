#pragma once

#include "support/Clock.h"
#include "transport/usb/IUsbOs.h"
#include "transport/usb/emulation/EmulatedRestartingDevice.h"

#include <VexaAPI/EmulatedBus.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ORV::Emulation {

class EmulatedBusMonitor;

// The bus as the library's USB stack sees it: the attached devices with what was read
// from them at plug time, the wire (control transfers), and the host-side state a real
// operating system keeps per device (configuration, exclusive access, claimed interfaces).
// Locking: one mutex guards the slots' mutable state, the counters, the monitors and the
// pending re-plugs; it is never held while a device's code runs. A second one serialises
// re-plugs, so that a registry access that finds one under way waits until it is done.
//
// Restarts: a device that restarts by itself (EmulatedRestartingDevice) leaves the bus when
// it says (at once, mostly) and is due back at that time + its delay, both on the process
// clock. What is due (a departure, a re-plug) is carried out by the first registry access
// (listing, open, monitor wait) at or after its time, and by the bus's re-plug thread, which
// watches the process clock (a manual clock too, by looking at it every few milliseconds of
// real time) so that waiting monitors see the change. The thread starts with the first
// timed change.
class EmulatedBus::Impl : public std::enable_shared_from_this<EmulatedBus::Impl> {
public:
    class OpenFile;

    struct Slot {
        DeviceId id = 0;
        uint8_t address = 0;
        std::string key;
        std::shared_ptr<EmulatedUsbDevice> device;
        // Read at plug time (immutable afterwards).
        std::vector<uint8_t> deviceDescriptor; // as the device gave it
        std::vector<uint8_t> rawConfiguration; // as the device gave it
        std::vector<uint8_t> configuration;    // normalised; empty when unusable
        Pellix::PropertyDictionary properties;
        PlugOptions options;
        Support::Clock::TimePoint pluggedAt{};
        Support::Clock::TimePoint accessibleFrom{};
        // Guarded by Impl's mutex.
        bool attached = true;
        uint8_t currentConfiguration = 0;
        bool exclusive = false;
        // Interfaces bound to the kernel's audio driver.
        std::set<uint8_t> audioDriverInterfaces;
        // Interfaces claimed through usbfs, with the open file that holds each.
        std::map<uint8_t, const OpenFile*> claims;
        std::optional<uint32_t> audioStreamRate;
        uint64_t disconnectCountdown = 0;
        bool underrunOnShortReplies = false;
        Counters counters;
    };
    using SlotPtr = std::shared_ptr<Slot>;

    // An open device node. Interface claims belong to it, the explicit ones counted (the
    // clients of one process share it, as they share a file descriptor on Linux) and the
    // implicit ones that requests make; destroying it releases them all, as closing the
    // file does.
    class OpenFile {
    public:
        OpenFile(std::weak_ptr<Impl> bus, SlotPtr slot)
            : bus_(std::move(bus)), slot_(std::move(slot)) {}
        ~OpenFile();
        OpenFile(const OpenFile&) = delete;
        OpenFile& operator=(const OpenFile&) = delete;
        const SlotPtr& slot() const { return slot_; }

    private:
        friend class Impl;
        std::weak_ptr<Impl> bus_;
        SlotPtr slot_;
        // Explicit claims per interface; guarded by Impl's mutex.
        std::map<uint8_t, unsigned> explicitClaims_;
    };

    Impl();
    ~Impl();

    // Plugged in by hand: a restarting device's restart ends here (see
    // EmulatedRestartingDevice::powerUp) and nothing of it is due any more.
    DeviceId plug(std::shared_ptr<EmulatedUsbDevice> device, const PlugOptions& options = {});
    bool setAudioStream(DeviceId id, std::optional<uint32_t> rateHz);
    bool unplug(DeviceId id);
    void unplugAll();
    std::vector<DeviceId> devices() const;
    std::shared_ptr<EmulatedUsbDevice> device(DeviceId id) const;
    bool disconnectAtTransfer(DeviceId id, uint64_t n);
    bool setUnderrunOnShortReplies(DeviceId id, bool on);
    Counters counters() const;
    Counters counters(DeviceId id) const;
    void resetCounters();

    // The attached devices in plug order, with their current configuration.
    struct AttachedDevice {
        SlotPtr slot;
        uint8_t currentConfiguration = 0;
    };
    std::vector<AttachedDevice> attached() const;

    // The wire: a control transfer as the device answers it, with no host-side rule.
    Pellix::TSTATUS transfer(const SlotPtr& slot, Pellix::DeviceRequest& request);

    // Host-side operations on an open file, each answering as the Linux kernel would
    // (in libusb's codes: EBUSY for a submitted request is kIOReturnIOError).
    Pellix::TSTATUS openFile(const SlotPtr& slot, std::shared_ptr<OpenFile>& file);
    Pellix::TSTATUS transfer(OpenFile& file, Pellix::DeviceRequest& request);
    Pellix::TSTATUS setConfiguration(OpenFile& file, uint8_t value);
    Pellix::TSTATUS setAlternateSetting(OpenFile& file, uint8_t interface, uint8_t alt);
    Pellix::TSTATUS claimInterface(OpenFile& file, uint8_t interface);
    void releaseInterface(OpenFile& file, uint8_t interface);
    uint8_t currentConfiguration(const SlotPtr& slot) const;
    bool isAttached(const SlotPtr& slot) const;
    Pellix::TSTATUS acquireExclusive(const SlotPtr& slot);
    void releaseExclusive(const SlotPtr& slot);
    // Counts a user client; fails as opening the node would (gone, not permitted).
    Pellix::TSTATUS countOpen(const SlotPtr& slot);
    // The kernel driver of an interface as sysfs names it; empty when none.
    std::string interfaceDriver(const SlotPtr& slot, uint8_t interface) const;
    // What the audio driver reports (IUsbDeviceClient::GetAudioDriverSampleRate).
    Pellix::TSTATUS audioStreamRate(const SlotPtr& slot, uint32_t& hertz) const;

    std::unique_ptr<Pellix::IUsbRegistryMonitor> createMonitor();
    // Forgets a hot-plug listener whose monitor is being destroyed.
    void removeMonitor(const std::shared_ptr<EmulatedBusMonitor>& monitor);
    // Hot-plug listeners the bus holds entries for.
    size_t monitorCount() const;

    // Carries out the departures and re-plugs of restarting devices whose time has come on
    // the process clock.
    void replugDue();
    // Restarting devices that have yet to leave or to come back.
    size_t pendingReplugs() const;

private:
    struct PendingReplug {
        std::shared_ptr<EmulatedUsbDevice> device;
        Support::Clock::TimePoint due;
        // Set: the device is still attached and leaves at `due`, to come back this much
        // later (or never, when `comeBackAfter` is unset).
        bool departure = false;
        std::optional<Support::Clock::Duration> comeBackAfter;
        PlugOptions options;
    };

    // Enumerates a device and reports its arrival: a plug-in by hand, or a return from a
    // restart.
    DeviceId attach(std::shared_ptr<EmulatedUsbDevice> device, const PlugOptions& options);
    void restarted(const std::weak_ptr<EmulatedUsbDevice>& device,
                   const EmulatedRestartingDevice::Restart& restart);
    // Takes a device off the bus for its restart; schedules its return. Under mutex_.
    void departLocked(const std::shared_ptr<EmulatedUsbDevice>& device,
                      Support::Clock::TimePoint at,
                      const std::optional<Support::Clock::Duration>& comeBackAfter);
    // Claims an interface for a file; under mutex_. `explicitClaim` counts it.
    Pellix::TSTATUS claimLocked(OpenFile& file, uint8_t interface, bool explicitClaim);
    void releaseAllLocked(const OpenFile& file);
    void scheduleLocked(PendingReplug pending);
    void replugLoop();
    Pellix::TSTATUS countTransfer(const SlotPtr& slot, bool descriptorRequest);
    SlotPtr findLocked(DeviceId id) const;
    void detachLocked(const SlotPtr& slot);
    void publishLocked(const Pellix::RegistryEvent& event);
    std::optional<ControlReply> serveDescriptor(const Slot& slot, const SetupPacket& setup);

    mutable std::mutex mutex_;
    std::vector<SlotPtr> slots_; // attached, in plug order
    DeviceId nextId_ = 1;
    Counters counters_;
    std::vector<std::weak_ptr<EmulatedBusMonitor>> monitors_;

    std::vector<PendingReplug> pending_;
    std::mutex replugMutex_;
    std::condition_variable replugWake_;
    bool stopping_ = false;
    std::thread replugThread_;
};

} // namespace ORV::Emulation
