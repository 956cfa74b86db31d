#pragma once

#include "DeviceCore.h"

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace vexa::python {

class DeviceHandle;

// Device.watch(): a thread of its own ticks the device at an interval (writes what is
// staged, reads every polled message) and queues the fields that changed; Python takes them
// as (key, value) pairs. The thread never touches Python. A failure of the device ends the
// watch and is raised by the next next().
class DeviceWatch {
public:
    // `handle` is the Python Device: kept alive to turn fields into Python values.
    DeviceWatch(pybind11::object handle, std::chrono::milliseconds interval);
    ~DeviceWatch();
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    // The next change as (key, value); None when `timeout` seconds pass without one. Raises
    // StopIteration once closed, and the device's error once when it failed.
    pybind11::object next(std::optional<double> timeout);
    // Stops the thread; waits for a tick in progress.
    void close();

    // Closes every watch still open (at interpreter exit).
    static void closeAll();

private:
    void run();

    pybind11::object handleObject_;
    DeviceHandle* handle_;
    std::shared_ptr<DeviceCore> core_;
    std::chrono::milliseconds interval_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::size_t, ORV::ParamValue>> changes_;
    std::exception_ptr failure_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
};

} // namespace vexa::python
