/*
 * Registers the `version` subcommand, which prints the version report through the context's output
 * and returns 0 without touching devices.
 */
#include "CommandTable.h"
#include "VersionReport.h"

#include <CLI/CLI.hpp>

namespace vexactl {

namespace {

class VersionCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        return app.add_subcommand(
            "version", "Tool and library versions, and whether firmware updates can use the "
                       "external DFU library");
    }
    int run(CommandContext& context) override {
        printVersionReport(context.output);
        return 0;
    }
    bool usesDevices() const override { return false; }
};

} // namespace

std::unique_ptr<Command> makeVersionCommand() {
    return std::make_unique<VersionCommand>();
}

} // namespace vexactl
