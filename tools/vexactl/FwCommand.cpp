/*
 * Groups the info, update and pack firmware commands under "fw". define registers each child under
 * the fw subcommand and records which CLI::App belongs to which command. After parsing, chosen
 * finds the child whose App was parsed, and run, runThroughDaemon and usesDevices forward to it.
 */
#include "CommandTable.h"

#include "FwInfoCommand.h"
#include "FwPackCommand.h"
#include "FwUpdateCommand.h"

#include <CLI/CLI.hpp>

#include <utility>
#include <vector>

namespace vexactl {

namespace {

class FwCommand : public Command {
public:
    FwCommand() {
        commands_.push_back(makeFwInfoCommand());
        commands_.push_back(makeFwUpdateCommand());
        commands_.push_back(makeFwPackCommand());
    }

    CLI::App* define(CLI::App& app) override {
        auto* fw = app.add_subcommand(
            "fw", "Firmware: inspect a file, update a device, pack a cabinet for fwupd");
        // CLI11 refuses a bare "fw" without one of the registered subcommands.
        fw->require_subcommand(1);
        for (const auto& command : commands_) {
            subcommands_.emplace_back(command->define(*fw), command.get());
        }
        return fw;
    }

    int run(CommandContext& context) override { return chosen()->run(context); }

    // Each firmware command decides whether it can go through vexad.
    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return chosen()->runThroughDaemon(context, daemon);
    }

    // Reports false when no child was parsed, so no device access is set up.
    bool usesDevices() const override {
        const Command* command = chosen();
        return command != nullptr && command->usesDevices();
    }

private:
    // Finds the first registered child whose App CLI11 marked as parsed, and returns null when
    // none was.
    Command* chosen() const {
        for (const auto& [sub, command] : subcommands_) {
            if (sub->parsed()) {
                return command;
            }
        }
        return nullptr;
    }

    // Owns the child commands, which subcommands_ points into through raw pointers.
    std::vector<std::unique_ptr<Command>> commands_;
    std::vector<std::pair<CLI::App*, Command*>> subcommands_;
};

} // namespace

std::unique_ptr<Command> makeFwCommand() {
    return std::make_unique<FwCommand>();
}

} // namespace vexactl
