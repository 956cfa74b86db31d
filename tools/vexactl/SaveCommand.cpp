/*
 * Defines the "save" subcommand, which writes every setting of one device to a JSON profile file
 * or to standard output. Run opens the device, reads each message that holds a profile setting so
 * the values are current, builds the profile and writes it atomically. Through the daemon the
 * whole job is left to saveThroughDaemon.
 */
#include "CommandTable.h"
#include "RemoteCommands.h"
#include "TextFile.h"
#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/Profile.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ostream>
#include <set>

namespace vexactl {

using namespace vexa::host;

namespace {

class SaveCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* save = app.add_subcommand(
            "save", "Every setting of a device to a profile (JSON) that load puts back");
        save->add_option("DEVICE", device_, "Serial number or list index")->required();
        save->add_option("FILE", file_, "The profile to write; - for standard output")->required();
        return save;
    }

    int run(CommandContext& context) override {
        const auto opened = context.directory.openSelected(device_);
        const auto session = sessionOf(*opened);
        const auto settings = profileSettings(*session);
        // A std::set so each message holding several settings is read once, not once per setting.
        std::set<std::string> messages;
        for (const auto& param : settings) {
            messages.insert(messageKeyOf(param.key()));
        }
        for (const auto& message : messages) {
            readMessage(*session, *opened, message);
        }
        const auto profile = makeProfile(*opened, *session);
        // Indented by 2. Invalid UTF-8 in device text is replaced rather than making dump throw.
        // The trailing newline ends the file cleanly.
        const auto text =
            profile.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        if (file_ == "-") {
            context.output.out() << text;
            return 0;
        }
        writeTextFileAtomically(file_, text);
        if (context.output.json()) {
            context.output.record({{"saved", file_},
                                   {"serial", opened->deviceId().serialNumber},
                                   {"settings", settings.size()}});
        } else {
            context.output.out() << fmt::format("saved {} settings of {} ({} API {}) to {}\n",
                                                settings.size(), opened->deviceId().serialNumber,
                                                profile["model"].get<std::string>(),
                                                profile["api"].get<std::string>(), file_);
        }
        return 0;
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return saveThroughDaemon(context, daemon, device_, file_);
    }

private:
    std::string device_;
    std::string file_;
};

} // namespace

std::unique_ptr<Command> makeSaveCommand() {
    return std::make_unique<SaveCommand>();
}

} // namespace vexactl
