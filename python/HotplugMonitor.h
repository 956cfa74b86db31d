#pragma once

#include <VexaAPI/VexaAPI.h>

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vexa::python {

// One arrival or removal (vexaapi.HotplugEvent).
struct HotplugEvent {
    std::string kind; // "arrived" or "removed"
    std::string model;
    std::string serial;
    uint16_t vid = 0;
    uint16_t pid = 0;
    double time = 0.0; // seconds since the epoch, as time.time()

    std::string repr() const;
};

// vexaapi.monitor(): the library's hot-plug detector on its own thread. Simulated devices
// in place are reported as arrived at the start, as the detector reports devices already
// attached. Without a callback, events queue for Python to take (next()); with one, the
// detector's thread calls it holding the GIL, and an exception it raises is reported
// (sys.unraisablehook) and kept in errors, and the monitoring goes on.
class HotplugMonitor {
public:
    explicit HotplugMonitor(pybind11::object callback);
    ~HotplugMonitor();
    HotplugMonitor(const HotplugMonitor&) = delete;
    HotplugMonitor& operator=(const HotplugMonitor&) = delete;

    // The next event; None when `timeout` seconds pass without one; StopIteration once closed.
    pybind11::object next(std::optional<double> timeout);
    // Stops the detector and waits for its thread (and a callback in progress).
    void close();
    pybind11::list errors() const { return errors_; }

    // Closes every monitor still open (at interpreter exit).
    static void closeAll();

private:
    void deliver(HotplugEvent event);

    pybind11::object callback_;
    pybind11::list errors_;
    std::atomic<bool> closing_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<HotplugEvent> events_;
    std::unique_ptr<ORV::OrvaneDeviceDetectorThread> detector_;
};

} // namespace vexa::python
