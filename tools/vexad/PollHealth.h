#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vexad {

// How the polling of one device fares, kept across the times the daemon opens it again: the
// run of failures it is in, the back-off before the next reopening, and the counters a
// metrics endpoint exports (poll errors, reconnects). A device that opens but fails every
// poll would otherwise be reopened every polling period: each failure of a run doubles the
// wait, from the first delay up to kMaxDelay, and a good poll ends the run.
// Thread-safe: the polling thread records, the hub and requests read.
class PollHealth {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The daemon's clock; tests give one that moves only when told.
    using Clock = std::function<TimePoint()>;

    static constexpr std::chrono::milliseconds kMaxDelay{5000};

    // `firstDelay`: the wait after the first failure of a run (kMaxDelay at most).
    PollHealth(std::chrono::milliseconds firstDelay, Clock clock);

    // A poll failed (`pollError`), or another use of the device did (a request, reopening
    // it): the run of failures grows, and with it the wait before the device is reopened.
    // Returns the length of the run.
    unsigned failed(bool pollError);
    // A poll went well; true when it ends a run of failures (the device answers again).
    bool pollSucceeded();
    // The daemon is opening the device again.
    void reconnecting();

    // In a run of failures.
    bool failing() const;
    // When the device may be opened again: the last failure and the back-off after it.
    TimePoint reopenAt() const;
    bool reopenDue() const;
    // The wait after the last failure; zero outside a run of failures.
    std::chrono::milliseconds backoff() const;

    struct Counts {
        unsigned failures = 0; // the current run
        uint64_t pollErrors = 0;
        uint64_t reconnects = 0;
    };
    Counts counts() const;
    // {"failures", "poll_errors", "reconnects"}
    nlohmann::json json() const;

    TimePoint now() const { return clock_(); }

private:
    const std::chrono::milliseconds firstDelay_;
    const Clock clock_;
    mutable std::mutex mutex_;
    Counts counts_;
    std::chrono::milliseconds backoff_{0};
    TimePoint reopenAt_{};
};

} // namespace vexad
