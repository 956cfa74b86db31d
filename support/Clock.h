#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace ORV::Support {

// Time as the library's waits and retries see it. Everything that sleeps or measures an
// elapsed time goes through a Clock so that tests can replace the real one and run a
// two-minute time-out in microseconds.
class Clock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Blocks the calling thread for `duration` (a manual clock advances instead).
    virtual void sleepFor(Duration duration) = 0;
};

// The steady clock and real sleeps.
class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    void sleepFor(Duration duration) override;
};

// A clock for tests: time stands still until a sleep or advance() moves it. Thread-safe.
class ManualClock final : public Clock {
public:
    TimePoint now() const override;
    void sleepFor(Duration duration) override;
    void advance(Duration duration);
    // Total time slept through sleepFor (not advance), to assert how long a caller waited.
    Duration slept() const;

private:
    mutable std::mutex mutex_;
    TimePoint now_{};
    Duration slept_{};
};

// The process-wide clock: the system clock unless a test installed another one.
std::shared_ptr<Clock> processClock();
// Replaces the process-wide clock; nullptr restores the system clock. Objects that took
// the clock earlier keep the one they took.
void installProcessClock(std::shared_ptr<Clock> clock);

} // namespace ORV::Support
