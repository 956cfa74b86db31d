#pragma once

#include "DeviceWorker.h"
#include "EventHub.h"
#include <VexaHost/DeviceDirectory.h>

#include <VexaAPI/VexaAPI.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vexad {

// The daemon's device manager. A hot-plug detector reports arrivals and removals; the hub's
// own thread then brings its list in step with the bus: it opens each device that arrived
// (application or DFU mode) and gives it a DeviceWorker that polls it on a thread of its own,
// and closes the devices that left. Devices that stay are never touched, so one device
// coming, going or restarting into DFU mode leaves the others running. A device that was
// found but could not be opened (udev still applying permissions, a busy device) is tried
// again a little later. A device whose polls fail is looked at again at once: gone, it is
// removed; still there, it stays listed as failing and is opened again once its back-off
// (PollHealth) has passed, under the same place in the list and with the same record.
//
// Firmware updates run here too: the device's worker stops polling, the library's download
// takes the device over, and while it runs the hub leaves every identity of that serial
// number alone (the device leaves, comes back in DFU mode, leaves again and returns).
class DeviceHub {
public:
    struct Options {
        bool simulated = false; // the library's simulated devices too
        bool emulated = false;  // the in-process emulated bus is the USB stack
        std::chrono::milliseconds period{50};
        // How long a firmware update waits for the device to come back afterwards.
        std::chrono::milliseconds returnTimeout{60000};
        // The clock of retries and back-offs; the steady clock when empty. Tests give one
        // that moves only when told, and call reconcile() to act on it.
        PollHealth::Clock clock;
    };

    DeviceHub(Options options, EventHub& events);
    ~DeviceHub();
    DeviceHub(const DeviceHub&) = delete;
    DeviceHub& operator=(const DeviceHub&) = delete;

    // Opens the devices present now, then follows the bus.
    void start();
    // Ends every firmware update wait, stops the detector and closes every device.
    void stop();

    // The devices, in the order they arrived.
    std::vector<std::shared_ptr<DeviceWorker>> devices() const;
    // The device with serial number `serial` (any case); null when there is none.
    std::shared_ptr<DeviceWorker> find(std::string_view serial) const;

    // Starts a firmware update of `worker`'s device with `image` (checked by the caller, who
    // must not hold the worker's lock): polling stops at once, the download runs on a
    // thread of its own.
    // Progress, the end and the new version go out as "firmware" events. ApiError when the
    // device is already being updated.
    void startFirmwareUpdate(const std::shared_ptr<DeviceWorker>& worker,
                             ORV::OrvaneDeviceFWHolder image);
    bool updating(std::string_view serial) const;

    // Asks the hub's thread to compare its list with the bus now.
    void rescan();
    // Compares the list with the bus on the calling thread, and returns when done.
    void reconcile();

    const Options& options() const { return options_; }

private:
    struct FirmwareJob {
        std::string serial;
        std::thread thread;
        bool finished = false;
    };

    void run();
    // Opens a failing device afresh (`fresh`, as listed now) in place of `worker`; false when
    // that failed too.
    bool reopen(const std::shared_ptr<DeviceWorker>& worker,
                const std::shared_ptr<ORV::OrvaneDevice>& fresh);
    std::chrono::steady_clock::time_point now() const { return clock_(); }
    void runFirmwareJob(FirmwareJob& job, std::shared_ptr<DeviceWorker> worker,
                        ORV::OrvaneDeviceFWHolder image);
    void reapFinishedJobs();

    const Options options_;
    const PollHealth::Clock clock_;
    EventHub& events_;
    const vexa::host::DeviceDirectory directory_;
    std::unique_ptr<ORV::OrvaneDeviceDetectorThread> detector_;

    mutable std::mutex mutex_; // workers_, updating_, jobs_, lastMode_
    std::vector<std::shared_ptr<DeviceWorker>> workers_;
    std::set<std::string> updating_;
    std::list<FirmwareJob> jobs_;
    std::map<std::string, std::string> lastMode_;

    // One comparison with the bus at a time (the hub's thread, reconcile()'s callers).
    std::mutex reconcileMutex_;

    std::mutex wakeMutex_;
    std::condition_variable wake_;
    bool rescanRequested_ = false;
    bool stopping_ = false;
    // By clock_: the next retry of devices that did not open, and the next look at all
    // (that retry, or the end of a failing device's back-off).
    std::chrono::steady_clock::time_point retryAt_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point wakeAt_ = std::chrono::steady_clock::time_point::max();
    unsigned retries_ = 0;
    std::thread thread_;
};

} // namespace vexad
