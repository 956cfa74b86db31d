#include "transport/usb/OpenRetry.h"

namespace Pellix {

// Retries the attempt with a fixed sleep between tries until it succeeds, fails non-transiently or
// passes the deadline, and returns the last status.
TSTATUS RetryWhileTransient(ORV::Support::Clock& clock, ORV::Support::Clock::Duration budget,
                            ORV::Support::Clock::Duration step,
                            const std::function<TSTATUS()>& attempt,
                            const std::function<bool(TSTATUS)>& transient) {
    const auto deadline = clock.now() + budget;
    if (step <= ORV::Support::Clock::Duration::zero()) {
        step = std::chrono::milliseconds(1); // time must move, also on a manual clock
    }
    for (;;) {
        TSTATUS status = attempt();
        // The deadline is checked only after an attempt, so a zero budget still makes one attempt.
        // With budget 50 ms and step 10 ms, a clock that moves only by sleeping gives six
        // attempts.
        if (status == TSTATUS_SUCCESS || !transient(status) || clock.now() >= deadline) {
            return status;
        }
        clock.sleepFor(step);
    }
}

} // namespace Pellix
