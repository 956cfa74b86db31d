/*
 * Implements the real and manual clocks and the slot holding the process-wide clock, guarded by
 * clockMutex.
 */
#include "support/Clock.h"

#include <thread>

namespace ORV::Support {

Clock::TimePoint SystemClock::now() const {
    return std::chrono::steady_clock::now();
}

void SystemClock::sleepFor(Duration duration) {
    std::this_thread::sleep_for(duration);
}

Clock::TimePoint ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleepFor(Duration duration) {
    std::lock_guard lock(mutex_);
    // Zero or negative sleeps neither move time nor count as slept.
    if (duration > Duration::zero()) {
        now_ += duration;
        slept_ += duration;
    }
}

// Moves time only; it is never added to slept().
void ManualClock::advance(Duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
}

Clock::Duration ManualClock::slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
}

namespace {
std::mutex clockMutex;
std::shared_ptr<Clock>& installedClock() {
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}
} // namespace

std::shared_ptr<Clock> processClock() {
    std::lock_guard lock(clockMutex);
    // Returns a copy, so a caller keeps its clock after another one is installed.
    return installedClock();
}

void installProcessClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(clockMutex);
    installedClock() = clock ? std::move(clock) : std::make_shared<SystemClock>();
}

} // namespace ORV::Support
