#pragma once

#include <VexaHost/Error.h>

namespace vexactl {

// 0 success, 1 failure (device, file, invalid value or usage), 2 nothing to do, 3 device or
// key not found.
int exitCodeOf(vexa::host::ErrorCode code);

} // namespace vexactl
