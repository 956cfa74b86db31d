#pragma once

#include "Output.h"

namespace vexactl {

// The tool's and the library's versions and the library's dependency check explained in
// words; `version` and `--version` print it.
void printVersionReport(Output& output);

} // namespace vexactl
