#pragma once

#include <VexaAPI/EmulatedBus.h>

#include <memory>
#include <string>
#include <vector>

namespace vexactl {

// Puts one emulated family device per MODEL[@MAJOR.MINOR] on a new emulated bus and makes
// that bus the process's USB stack, each device on a port of its own. Throws
// std::invalid_argument with a message for the user when a text names no model or version
// the emulation knows.
std::shared_ptr<ORV::Emulation::EmulatedBus>
installEmulatedDevices(const std::vector<std::string>& specs);

} // namespace vexactl
