#include "tools/vexactl/CatalogueDirectory.h"
#include "tools/vexactl/CommandTable.h"
#include "tools/vexactl/DeviceSession.h"
#include "tools/vexactl/ModelNames.h"
#include "tools/vexactl/ParameterText.h"
#include "tools/vexactl/Profile.h"
#include "tools/vexactl/ProfilePlan.h"
#include "tools/vexactl/RemoteCommands.h"
#include "tools/vexactl/TextFile.h"
#include "tools/vexactl/ToolError.h"
#include "tools/vexactl/ValueParser.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ostream>

namespace vexactl {

namespace {

class LoadCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* load = app.add_subcommand(
            "load", "Put the settings of a profile onto a device; settings that do not fit "
                    "its API version are reported and left alone");
        load->add_option("DEVICE", device_, "Serial number or list index")->required();
        load->add_option("FILE", file_, "The profile to read; - for standard input")->required();
        load->add_flag("--dry-run", dryRun_,
                       "Print the differences between the profile and the device, change "
                       "nothing");
        return load;
    }

    int run(CommandContext& context) override {
        const auto source = file_ == "-" ? std::string("standard input") : file_;
        const auto profile =
            parseProfile(readTextFile(file_ == "-" ? "/dev/stdin" : file_), source);
        const auto opened = context.directory.openSelected(device_);
        checkProfileModel(profile, opened->deviceId(), source);
        const auto session = sessionOf(*opened);
        for (const auto& message : profileMessages(*session)) {
            readMessage(*session, *opened, message);
        }
        const auto plan = planLoad(*session, profile);
        auto& output = context.output;
        const auto api = versionText(session->getVersion());
        if (!profile.api.empty() && profile.api != api && !output.json()) {
            output.out() << fmt::format("{} was saved on API {}; {} speaks API {}\n", source,
                                        profile.api, opened->deviceId().serialNumber, api);
        }
        if (dryRun_) {
            report(output, plan, true);
            return 0;
        }

        applyLoadPlan(*session, *opened, plan);
        report(output, plan, false);
        return 0;
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return loadThroughDaemon(context, daemon, device_, file_, dryRun_);
    }

private:
    static void report(Output& output, const LoadPlan& plan, bool dryRun) {
        printLoadReport(output, loadPlanJson(plan, dryRun));
    }

    std::string device_;
    std::string file_;
    bool dryRun_ = false;
};

} // namespace

std::unique_ptr<Command> makeLoadCommand() {
    return std::make_unique<LoadCommand>();
}

} // namespace vexactl
