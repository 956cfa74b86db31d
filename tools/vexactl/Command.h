#pragma once

#include "Output.h"
#include <VexaHost/DeviceDirectory.h>

#include <atomic>
#include <cstddef>
#include <string>

namespace CLI {
class App;
}

namespace vexactl {

class DaemonClient;

// What the terminal on standard output allows, when there is one.
struct TerminalSize {
    bool isTerminal = false;
    std::size_t columns = 80;
    std::size_t rows = 24;
};

// What every command works with. `stop` is raised by Ctrl-C; commands that run on watch it.
struct CommandContext {
    Output& output;
    const vexa::host::DeviceDirectory& directory;
    const std::atomic<bool>& stop;
    TerminalSize terminal;
};

// One command of the tool: it declares its subcommand, options and arguments on the
// command line, and runs once the line has been parsed. A command keeps its parsed
// options in its own members.
class Command {
public:
    virtual ~Command() = default;

    // Adds the command's subcommand to `app` and returns it.
    virtual CLI::App* define(CLI::App& app) = 0;
    // Runs the parsed command; returns the exit code, or raises Error.
    virtual int run(CommandContext& context) = 0;
    // Whether the command needs the devices (and so the USB stack or the emulated bus).
    virtual bool usesDevices() const { return true; }
    // Runs the parsed command through a running vexad, which owns the devices. By default
    // a command cannot, and says how to run it directly.
    virtual int runThroughDaemon(CommandContext& context, const DaemonClient& daemon);
};

} // namespace vexactl
