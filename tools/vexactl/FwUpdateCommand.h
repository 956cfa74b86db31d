#pragma once

#include "Command.h"

#include <memory>

namespace vexactl {

// "fw update DEVICE FILE": checks, confirms, downloads with progress and finds the device
// back with its new firmware.
std::unique_ptr<Command> makeFwUpdateCommand();

} // namespace vexactl
