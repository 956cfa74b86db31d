/*
 * Tracks failure runs and reopen back-off for one device's polling under one mutex. failed()
 * lengthens the run and doubles the wait up to kMaxDelay, while pollSucceeded() ends the run. The
 * clock is read outside the mutex, and json() exports a snapshot of the counters.
 */
#include "PollHealth.h"

#include <algorithm>

namespace vexad {

PollHealth::PollHealth(std::chrono::milliseconds firstDelay, Clock clock)
    : firstDelay_(std::clamp(firstDelay, std::chrono::milliseconds(1), kMaxDelay)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

unsigned PollHealth::failed(bool pollError) {
    // The clock is read before the lock is taken, so an injected clock never runs while the mutex
    // is held.
    const auto at = clock_();
    std::lock_guard lock(mutex_);
    ++counts_.failures;
    if (pollError) {
        ++counts_.pollErrors;
    }
    // With a first delay of 500 ms, successive failures wait 500, 1000, 2000, 4000, then 5000 ms
    // for every later failure.
    backoff_ = counts_.failures == 1 ? firstDelay_ : std::min(backoff_ * 2, kMaxDelay);
    reopenAt_ = at + backoff_;
    return counts_.failures;
}

bool PollHealth::pollSucceeded() {
    std::lock_guard lock(mutex_);
    if (counts_.failures == 0) {
        return false;
    }
    counts_.failures = 0;
    // reopenAt_ keeps its last value; only the run length and the back-off reset.
    backoff_ = std::chrono::milliseconds(0);
    return true;
}

void PollHealth::reconnecting() {
    std::lock_guard lock(mutex_);
    ++counts_.reconnects;
}

bool PollHealth::failing() const {
    std::lock_guard lock(mutex_);
    return counts_.failures > 0;
}

PollHealth::TimePoint PollHealth::reopenAt() const {
    std::lock_guard lock(mutex_);
    return reopenAt_;
}

bool PollHealth::reopenDue() const {
    // The clock is read outside the lock; reopenAt() takes the lock itself.
    return clock_() >= reopenAt();
}

std::chrono::milliseconds PollHealth::backoff() const {
    std::lock_guard lock(mutex_);
    return backoff_;
}

PollHealth::Counts PollHealth::counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

nlohmann::json PollHealth::json() const {
    const auto counts = this->counts();
    return {{"failures", counts.failures},
            {"poll_errors", counts.pollErrors},
            {"reconnects", counts.reconnects}};
}

} // namespace vexad
