#pragma once

#include "support/Clock.h"
#include "transport/usb/IUsbOs.h"
#include "transport/usb/emulation/EmulatedRestartingDevice.h"

#include <VexaAPI/EmulatedBus.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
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
        // Guarded by Impl's mutex.
        bool attached = true;
        uint8_t currentConfiguration = 0;
        bool exclusive = false;
        std::map<uint8_t, bool> claimedInterfaces;
        uint64_t disconnectCountdown = 0;
        bool underrunOnShortReplies = false;
        Counters counters;
    };
    using SlotPtr = std::shared_ptr<Slot>;

    Impl();
    ~Impl();

    DeviceId plug(std::shared_ptr<EmulatedUsbDevice> device);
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

    // Host-side operations, each answering as the operating system would.
    Pellix::TSTATUS transfer(const SlotPtr& slot, Pellix::DeviceRequest& request);
    Pellix::TSTATUS setConfiguration(const SlotPtr& slot, uint8_t value);
    Pellix::TSTATUS setAlternateSetting(const SlotPtr& slot, uint8_t interface, uint8_t alt);
    uint8_t currentConfiguration(const SlotPtr& slot) const;
    Pellix::TSTATUS acquireExclusive(const SlotPtr& slot);
    void releaseExclusive(const SlotPtr& slot);
    Pellix::TSTATUS claimInterface(const SlotPtr& slot, uint8_t interface);
    void releaseInterface(const SlotPtr& slot, uint8_t interface);
    Pellix::TSTATUS countOpen(const SlotPtr& slot);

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
    };

    void restarted(const std::weak_ptr<EmulatedUsbDevice>& device,
                   const EmulatedRestartingDevice::Restart& restart);
    // Takes a device off the bus for its restart; schedules its return. Under mutex_.
    void departLocked(const std::shared_ptr<EmulatedUsbDevice>& device,
                      Support::Clock::TimePoint at,
                      const std::optional<Support::Clock::Duration>& comeBackAfter);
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
