#pragma once

#include <VexaAPI/VexaAPI.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ORV::Testing {

// Collects what a hot-plug detector reports, from its thread, for a test thread to wait on.
class DetectorEventLog {
public:
    OrvaneDeviceDetectorThread::Callback callback() {
        return [this](OrvaneDeviceID id, bool present) {
            std::lock_guard lock(mutex_);
            (present ? arrivals_ : removals_).push_back(std::move(id));
            changed_.notify_all();
        };
    }
    // False when the counts are not reached in time: the bound only keeps a broken detector
    // from hanging the test.
    bool waitFor(size_t arrivals, size_t removals) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            return arrivals_.size() >= arrivals && removals_.size() >= removals;
        });
    }
    std::vector<OrvaneDeviceID> arrivals() const {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }
    std::vector<OrvaneDeviceID> removals() const {
        std::lock_guard lock(mutex_);
        return removals_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<OrvaneDeviceID> arrivals_;
    std::vector<OrvaneDeviceID> removals_;
};

} // namespace ORV::Testing
