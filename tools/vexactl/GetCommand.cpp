/*
 * Implements the "get" subcommand. It opens the selected device and resolves every KEY to a
 * parameter of its session. It then reads the message behind each parameter and prints the values:
 * as a value listing, or with JSON output as one record per key. Through the daemon, the same
 * DEVICE and KEY arguments go to getThroughDaemon.
 */
#include "CommandTable.h"
#include "ParameterListing.h"
#include "RemoteCommands.h"
#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/ParameterText.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace vexactl {

using namespace vexa::host;

namespace {

class GetCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* get = app.add_subcommand("get", "One or more values of a device");
        get->add_option("DEVICE", device_, "Serial number or list index")->required();
        get->add_option("KEY", keys_, "Full key, e.g. /input/xlr1/gain")->required();
        return get;
    }

    int run(CommandContext& context) override {
        const auto opened = context.directory.openSelected(device_);
        const auto session = sessionOf(*opened);
        std::vector<ORV::SessionAPI::Param> params;
        // Every key is resolved and checked before anything is read, so a write-only key fails the
        // command without a single read from the device.
        for (const auto& key : keys_) {
            auto param = parameterOf(*session, key);
            if (!param.isReadable()) {
                throw Error(ErrorCode::WriteOnly,
                            fmt::format("{} cannot be read: it is write-only", key),
                            {{"key", key}});
            }
            params.push_back(std::move(param));
        }
        for (const auto& param : params) {
            // There is one read per parameter, with no merging, so two keys of the same message
            // read that message twice.
            readMessage(*session, *opened, messageKeyOf(param.key()));
        }
        if (context.output.json()) {
            for (const auto& param : params) {
                context.output.record(parameterJson(param));
            }
        } else {
            printListing(context.output.out(), ListingLevel::Values, params);
        }
        return 0;
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return getThroughDaemon(context, daemon, device_, keys_);
    }

private:
    std::string device_;
    std::vector<std::string> keys_;
};

} // namespace

std::unique_ptr<Command> makeGetCommand() {
    return std::make_unique<GetCommand>();
}

} // namespace vexactl
