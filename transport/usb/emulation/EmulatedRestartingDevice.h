#pragma once

#include "support/Clock.h"

#include <functional>
#include <optional>

namespace ORV::Emulation {

// Optional face of an emulated device whose firmware restarts by itself: it leaves the bus
// and, after a while, comes back as another device (other descriptors, product ID or
// firmware) at the same port. Adapters look for it with dynamic_cast when a device is
// plugged in, install their handler, and carry out the departure and the return:
//
//   1. the device calls the handler (on the adapter's thread, inside a request, with none
//      of its locks held); the adapter takes it off the bus when `leaveAfter` has passed
//      (at once, mostly) and reports the removal;
//   2. when `comeBackAfter` has passed after that, the adapter calls reenumerate() and
//      plugs the same device object in again, which reads its new descriptors, and reports
//      the arrival.
//
// Until it leaves the device answers as usual; from then on until it is re-enumerated it
// answers nothing (every request ends as a disconnection). A device calls the handler once
// per restart and starts no other restart before it is back.
class EmulatedRestartingDevice {
public:
    struct Restart {
        // How long the device stays on the bus before it leaves.
        Support::Clock::Duration leaveAfter{};
        // How long the device stays away; unset: it never comes back.
        std::optional<Support::Clock::Duration> comeBackAfter;
    };
    using RestartHandler = std::function<void(const Restart&)>;

    virtual ~EmulatedRestartingDevice() = default;

    // Replaces the handler; an empty one leaves restarts to whoever calls reenumerate().
    virtual void setRestartHandler(RestartHandler handler) = 0;
    // The device takes on what it comes back as. Called by the adapter right before it
    // plugs the device in again.
    virtual void reenumerate() = 0;
    // Plugged in by hand, not brought back by the adapter: power returns, so a restart under
    // way is over however it was to end (later, or never), and the device starts in the mode
    // it was restarting into. Adapters call it before they read the descriptors of a device
    // they are asked to plug in; it changes nothing for a device that is not restarting.
    virtual void powerUp() {}
    // The host reset the port (USBDEVFS_RESET). A device may answer with a restart through
    // the handler, as a DFU boot loader leaves for its application; called with none of the
    // adapter's locks held.
    virtual void busReset() {}
};

} // namespace ORV::Emulation
