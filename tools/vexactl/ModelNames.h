#pragma once

#include <VexaAPI/VexaAPI.h>

#include <string>

namespace vexactl {

// The family model that serves an identity, decided as the device factory decides it
// (first model set that accepts the pair); simulated identities are named by their kind.
// "unknown" when no model accepts the identity.
std::string modelName(const ORV::OrvaneDeviceID& id);

} // namespace vexactl
