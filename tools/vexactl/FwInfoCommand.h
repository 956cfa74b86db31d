#pragma once

#include "Command.h"

#include <memory>

namespace vexactl {

// "fw info FILE": what a firmware file holds (container, target, version, size, checksum).
std::unique_ptr<Command> makeFwInfoCommand();

} // namespace vexactl
