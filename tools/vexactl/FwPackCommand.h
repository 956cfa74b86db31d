#pragma once

#include "Command.h"

#include <memory>

namespace vexactl {

// "fw pack FILE --model MODEL -o OUT.cab": a cabinet archive that fwupd installs.
std::unique_ptr<Command> makeFwPackCommand();

} // namespace vexactl
