/*
 * Polls one device on a background thread and hands its changes to Python one at a time. run
 * refreshes the device under the device's mutex, then queues the changed positions and values
 * under the watch's own mutex_ and wakes any waiter. next takes from that queue with the GIL
 * released and builds the Python pair once the GIL is held again. stopping_, finished_ and
 * failure_ share mutex_ with the queue; close sets stopping_ and joins the thread.
 */
#include "DeviceWatch.h"

#include "ThreadOwners.h"

#include "DeviceHandle.h"
#include "ErrorTranslation.h"

#include <algorithm>

namespace py = pybind11;

namespace vexa::python {

// handleObject_ keeps the Python Device alive, so handle_ stays valid for the watch's whole life;
// an interval of 0 is raised to 1 ms.
DeviceWatch::DeviceWatch(py::object handle, std::chrono::milliseconds interval)
    : handleObject_(std::move(handle)), handle_(handleObject_.cast<DeviceHandle*>()),
      core_(handle_->core()), interval_(std::max(interval, std::chrono::milliseconds(1))) {
    {
        // Refused at once when the device cannot be used, rather than on the first next().
        DeviceCore::Lock lock(core_->mutex());
        core_->checkUsable(lock);
    }
    // Started last, once every member the thread reads is set.
    thread_ = std::thread([this] { run(); });
    ThreadOwners<DeviceWatch>::add(this);
}

DeviceWatch::~DeviceWatch() {
    close();
    ThreadOwners<DeviceWatch>::remove(this);
}

void DeviceWatch::closeAll() {
    ThreadOwners<DeviceWatch>::closeAll();
}

void DeviceWatch::run() {
    while (true) {
        try {
            std::vector<std::pair<std::size_t, ORV::ParamValue>> ticked;
            {
                // The device lock is released before mutex_ is taken, so the thread never holds
                // both at once.
                DeviceCore::Lock lock(core_->mutex());
                const auto changed = core_->refresh(lock);
                const auto& params = core_->params(lock);
                for (const auto index : changed) {
                    ticked.emplace_back(index, params[index].get());
                }
            }
            std::unique_lock lock(mutex_);
            for (auto& change : ticked) {
                changes_.push_back(std::move(change));
            }
            if (!ticked.empty()) {
                changed_.notify_all();
            }
            // The wait serves as the tick interval and ends early when close sets stopping_.
            if (changed_.wait_for(lock, interval_, [this] { return stopping_; })) {
                break;
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            // The failure is kept for next() to raise, and the loop ends.
            failure_ = std::current_exception();
            break;
        }
    }
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
}

py::object DeviceWatch::next(std::optional<double> timeout) {
    const auto deadline = deadlineAfter(timeout);
    while (true) {
        std::optional<std::pair<std::size_t, ORV::ParamValue>> change;
        std::exception_ptr failure;
        bool over = false;
        {
            py::gil_scoped_release release;
            std::unique_lock lock(mutex_);
            // Waits in short slices so a pending signal such as Ctrl-C is noticed between them.
            const auto until = std::min(deadline, std::chrono::steady_clock::now() + kWaitSlice);
            changed_.wait_until(lock, until,
                                [this] { return !changes_.empty() || finished_ || stopping_; });
            // Queued changes are handed out before a failure or the end, so changes made before a
            // failure are not lost.
            if (!changes_.empty()) {
                change = std::move(changes_.front());
                changes_.pop_front();
            } else if (failure_) {
                // Taken out of failure_ so it is raised only once; after that, finished_ makes the
                // next call raise StopIteration.
                failure = std::exchange(failure_, nullptr);
            } else if (finished_ || stopping_) {
                over = true;
            }
        }
        if (change) {
            return py::make_tuple(handle_->key(change->first),
                                  handle_->value(change->first, change->second));
        }
        if (failure) {
            raiseCurrentException(failure);
            throw py::error_already_set();
        }
        if (over) {
            throw py::stop_iteration();
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return py::none();
        }
    }
}

void DeviceWatch::close() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        // The GIL is released only when this thread holds it; the join works either way, since the
        // watch thread never needs the GIL.
        if (PyGILState_Check() != 0) {
            py::gil_scoped_release release;
            thread_.join();
        } else {
            thread_.join();
        }
    }
}

} // namespace vexa::python
