#pragma once

#include "Output.h"

#include <nlohmann/json.hpp>

namespace vexactl {

// The report of a load for people (or, with --json, the plan itself as one record).
void printLoadReport(Output& output, const nlohmann::json& plan);

} // namespace vexactl
