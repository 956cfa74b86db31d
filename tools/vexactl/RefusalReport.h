#pragma once

#include "Output.h"

#include <VexaHost/Error.h>

#include <vector>

namespace vexactl {

// Prints every refusal in the order given and ends the command with the exit code of the
// first failure when there is one (a bad value), else that of the first refusal (a missing
// key).
[[noreturn]] void failWithRefusals(Output& output, const std::vector<vexa::host::Error>& refusals);

} // namespace vexactl
