#pragma once

#include <VexaAPI/OrvaneDeviceID.h>

#include <string>

namespace vexactl {

// The model an identity belongs to, as a user knows it: the first model set that accepts
// it, the simulated model of a simulated identity, or "unknown".
std::string deviceModelName(const ORV::OrvaneDeviceID& id);

} // namespace vexactl
