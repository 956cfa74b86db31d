#pragma once

#include "Output.h"

#include <nlohmann/json.hpp>

namespace vexactl {

// The report of a load for people (or, with --json, the plan itself as one record), from
// the plan in the host's JSON form, made here or answered by the daemon. Then, when nothing of
// the profile fits the device, raises Error (nothing-to-do) naming the skipped settings.
void printLoadReport(Output& output, const nlohmann::json& plan);

} // namespace vexactl
