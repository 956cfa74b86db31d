#pragma once

#include "support/Clock.h"

#include <VexaAPI/TStatus.h>

#include <functional>

namespace Pellix {

// Retries an attempt while it fails with a transient status, for at most `budget` on the
// clock, sleeping `step` between attempts. Used right after a device arrives, while the
// platform is still setting it up. Returns the last attempt's status.
TSTATUS RetryWhileTransient(ORV::Support::Clock& clock, ORV::Support::Clock::Duration budget,
                            ORV::Support::Clock::Duration step,
                            const std::function<TSTATUS()>& attempt,
                            const std::function<bool(TSTATUS)>& transient);

} // namespace Pellix
