#pragma once

#include <atomic>
#include <iosfwd>

namespace vexactl {

// The whole tool behind main(): parses the arguments, runs the command and returns the
// exit code (0 success, 1 failure, 2 nothing to do, 3 device or key not found). `stop` ends
// the commands that run on (watch, meters) when raised.
int runCommandLine(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                   const std::atomic<bool>& stop);

} // namespace vexactl
