/*
 * Runs vexactl's command-line entry inside the test process, capturing its output and errors in
 * string streams instead of the process's own descriptors.
 */
#include "tools/vexactl/VexactlRun.h"

#include "tools/vexactl/CommandLine.h"

#include <atomic>
#include <sstream>

VexactlRun runInProcess(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"vexactl"};
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    // Never set here, so the run ends only when the command itself finishes.
    const std::atomic<bool> stop{false};
    VexactlRun run;
    run.exitCode =
        vexactl::runCommandLine(static_cast<int>(argv.size()), argv.data(), out, err, stop);
    run.out = out.str();
    run.err = err.str();
    return run;
}
