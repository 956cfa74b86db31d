/*
 * Implements "load", which puts a profile onto a device. It parses the profile from a file or from
 * standard input, opens the selected device and applies the profile; with --dry-run it only plans
 * the changes. It then prints a note when the profile's API differs from the device's. Finally it
 * hands the plan, in JSON form, to printLoadReport, which can still end the command with an error.
 * Through the daemon, the device, the file and the flag go unchanged to loadThroughDaemon.
 */
#include "CommandTable.h"
#include "LoadReport.h"
#include "RemoteCommands.h"
#include "TextFile.h"
#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/Profile.h>
#include <VexaHost/ProfileApplication.h>
#include <VexaHost/ValueParser.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ostream>

namespace vexactl {

using namespace vexa::host;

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
        // "-" is shown as "standard input" in messages and read through the path /dev/stdin.
        const auto source = file_ == "-" ? std::string("standard input") : file_;
        // The profile is parsed before the device is opened, so a malformed file fails the command
        // before any device is touched.
        const auto profile =
            parseProfile(readTextFile(file_ == "-" ? "/dev/stdin" : file_), source);
        const auto opened = context.directory.openSelected(device_);
        const auto result = applyProfile(*opened, profile, source, dryRun_);
        // The note comes before the report, so it stands above the list of changes rather than
        // after an error that printLoadReport may throw.
        noteApiDifference(context.output, profile, source, *opened, result.deviceApi);
        printLoadReport(context.output, loadPlanJson(result.plan, dryRun_));
        return 0;
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return loadThroughDaemon(context, daemon, device_, file_, dryRun_);
    }

private:
    static void noteApiDifference(Output& output, const ProfileContents& profile,
                                  const std::string& source, const ORV::OrvaneDevice& device,
                                  const std::string& api) {
        // Nothing is printed when the profile names no API, when both APIs match, or when output
        // is JSON, so the note never mixes into the JSON records.
        if (!profile.api.empty() && profile.api != api && !output.json()) {
            output.out() << fmt::format("{} was saved on API {}; {} speaks API {}\n", source,
                                        profile.api, device.deviceId().serialNumber, api);
        }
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
