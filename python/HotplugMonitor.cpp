/*
 * Reports device arrivals and removals to Python. The constructor starts the library's detector
 * thread on the real vendor/product pairs and delivers the simulated devices as arrivals. Each
 * event then either goes into a queue that `next` drains or goes straight to the Python callback
 * under the GIL. `closing_`, set under `mutex_`, stops delivery and wakes waiters. Every monitor
 * is registered with `ThreadOwners`, so `closeAll` can stop the detector threads at interpreter
 * exit.
 */
#include "HotplugMonitor.h"

#include "ThreadOwners.h"

#include "ProcessDevices.h"

#include <VexaHost/ModelNames.h>

#include <fmt/format.h>

#include <algorithm>

namespace py = pybind11;

namespace vexa::python {

namespace {

HotplugEvent eventOf(const ORV::OrvaneDeviceID& id, bool arrived) {
    HotplugEvent event;
    event.kind = arrived ? "arrived" : "removed";
    event.model = vexa::host::modelName(id);
    event.serial = id.serialNumber;
    event.vid = id.vid;
    event.pid = id.pid;
    // Wall-clock seconds as a double, comparable with `time.time()`.
    event.time =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    return event;
}

} // namespace

std::string HotplugEvent::repr() const {
    // vid and pid print as four lowercase hex digits each, so 0x1234 and 0xabcd give `1234:abcd`.
    return fmt::format("<vexaapi.HotplugEvent {} {} {} {:04x}:{:04x}>", kind, model, serial, vid,
                       pid);
}

HotplugMonitor::HotplugMonitor(py::object callback) : callback_(std::move(callback)) {
    const auto directory = ProcessDevices::instance().directory();
    std::vector<HotplugEvent> present;
    for (const auto& id : directory.simulatedIdentities()) {
        present.push_back(eventOf(id, true));
    }
    // Pairs with the dummy vendor ID are dropped, so the detector watches only the other pairs;
    // simulated devices are reported from the list collected above instead.
    auto real = directory.conf();
    std::erase_if(real.pairs, [](const auto& pair) { return pair.first == ORV::kDummyVendorId; });
    {
        // The GIL is released while the detector starts, so a callback the new thread fires at
        // once can take the GIL instead of waiting on this thread.
        py::gil_scoped_release release;
        detector_ = ORV::OrvaneDevice::attachDetachDetectionThread(
            [this](ORV::OrvaneDeviceID id, bool arrived) { deliver(eventOf(id, arrived)); }, real);
    }
    // Simulated arrivals are delivered after the detector is running, so they may come after real
    // events it has already reported.
    for (auto& event : present) {
        deliver(std::move(event));
    }
    ThreadOwners<HotplugMonitor>::add(this);
}

HotplugMonitor::~HotplugMonitor() {
    close();
    ThreadOwners<HotplugMonitor>::remove(this);
}

void HotplugMonitor::closeAll() {
    ThreadOwners<HotplugMonitor>::closeAll();
}

void HotplugMonitor::deliver(HotplugEvent event) {
    // Checked before taking the lock or the GIL, so events that come after `close` are dropped
    // cheaply.
    if (closing_.load()) {
        return;
    }
    if (callback_.is_none()) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        arrived_.notify_all();
        return;
    }
    // The simulated devices' events come on the Python thread, which holds the GIL already.
    py::gil_scoped_acquire acquire;
    // Checked again after taking the GIL, because `close` or interpreter shutdown may have
    // happened while this thread waited for it.
    if (closing_.load() || _Py_IsFinalizing()) {
        return;
    }
    try {
        callback_(py::cast(std::move(event)));
    } catch (py::error_already_set& e) {
        // The exception is kept in `errors_` and reported through the unraisable hook; the
        // detector keeps running.
        errors_.append(e.value());
        e.discard_as_unraisable("vexaapi hot-plug callback");
    }
}

py::object HotplugMonitor::next(std::optional<double> timeout) {
    const auto deadline = deadlineAfter(timeout);
    while (true) {
        std::optional<HotplugEvent> event;
        bool over = false;
        {
            py::gil_scoped_release release;
            std::unique_lock lock(mutex_);
            // Each wait lasts at most `kWaitSlice` (100 ms) and runs without the GIL. A 0.25 s
            // timeout therefore waits 100, 100 and then 50 ms. A timeout of None gives the maximum
            // deadline, so the loop runs until an event or `close`.
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + kWaitSlice);
            arrived_.wait_until(lock, until, [this] { return !events_.empty() || closing_; });
            // Queued events are handed out before StopIteration, so events that were queued before
            // `close` can still be read.
            if (!events_.empty()) {
                event = std::move(events_.front());
                events_.pop_front();
            } else if (closing_) {
                over = true;
            }
        }
        if (event) {
            return py::cast(std::move(*event));
        }
        if (over) {
            throw py::stop_iteration();
        }
        // A pending signal such as Ctrl-C is raised between slices, so it interrupts a long wait.
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return py::none();
        }
    }
}

void HotplugMonitor::close() {
    {
        // `closing_` is set under the mutex, so a waiter in `next` cannot test its predicate, miss
        // this store and then sleep through the notification.
        std::lock_guard lock(mutex_);
        closing_.store(true);
    }
    arrived_.notify_all();
    // Resetting the detector happens once; a second `close` finds it null and only signals again.
    if (detector_) {
        // The detector's thread may be waiting for the GIL to run the callback.
        if (PyGILState_Check() != 0) {
            py::gil_scoped_release release;
            detector_.reset();
        } else {
            detector_.reset();
        }
    }
}

} // namespace vexa::python
