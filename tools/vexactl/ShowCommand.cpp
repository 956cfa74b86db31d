/*
 * Defines the "show" subcommand, which lists the parameters under a prefix at the detail level the
 * flags choose. run finds the keys, suggests near keys when none match, and reads each message
 * holding a readable shown key so the values are fresh. It then prints either one JSON record or a
 * listing. The daemon path gets the same level from the same flags.
 */
#include "CommandTable.h"
#include "ParameterListing.h"
#include "RemoteCommands.h"
#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/KeySuggestions.h>
#include <VexaHost/ParameterText.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <ostream>
#include <set>

namespace vexactl {

using namespace vexa::host;

namespace {

class ShowCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* show = app.add_subcommand("show", "Settings and status values of a device");
        show->add_option("DEVICE", device_, "Serial number or list index")->required();
        show->add_option("PREFIX", prefix_,
                         "Only the keys under PREFIX, by whole path components "
                         "(/input/xlr1 takes /input/xlr1/gain, not /input/xlr10)");
        auto* details = show->add_flag(
            "--details", details_,
            "Access, type, range and unit or the enumeration's names, and description");
        auto* descriptions =
            show->add_flag("--descriptions", descriptions_, "Each key with its description");
        // --details and --descriptions cannot be given together, so the level chosen below is
        // never ambiguous.
        details->excludes(descriptions);
        return show;
    }

    int run(CommandContext& context) override {
        const auto opened = context.directory.openSelected(device_);
        const auto session = sessionOf(*opened);
        // Matching is by whole path components, as the PREFIX help says.
        const auto params = parametersUnder(*session, prefix_);
        if (params.empty()) {
            // The suggestions are drawn from every key of the device and are returned in the error
            // details as well as in the message.
            const auto suggestions = nearestKeys(prefix_, session->getKeys(""));
            throw Error(ErrorCode::KeyNotFound,
                        fmt::format("no key under \"{}\"{}", prefix_, didYouMean(suggestions)),
                        {{"key", prefix_}, {"suggestions", suggestions}});
        }
        // Messages that are not polled hold nothing until read; read what is shown, so
        // that every value is the device's own.
        std::set<std::string> messages;
        // Write-only parameters are still listed but are not read, since reading them would give
        // nothing.
        for (const auto& param : params) {
            if (param.isReadable()) {
                messages.insert(messageKeyOf(param.key()));
            }
        }
        for (const auto& message : messages) {
            readMessage(*session, *opened, message);
        }

        auto& output = context.output;
        if (output.json()) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& param : params) {
                list.push_back(parameterJson(param));
            }
            output.record({{"serial", opened->deviceId().serialNumber}, {"parameters", list}});
            return 0;
        }
        printListing(output.out(),
                     details_        ? ListingLevel::Details
                     : descriptions_ ? ListingLevel::Descriptions
                                     : ListingLevel::Values,
                     params);
        return 0;
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return showThroughDaemon(context, daemon, device_, prefix_,
                                 details_        ? ListingLevel::Details
                                 : descriptions_ ? ListingLevel::Descriptions
                                                 : ListingLevel::Values);
    }

private:
    std::string device_;
    // Without PREFIX every key is shown.
    std::string prefix_ = "/";
    bool details_ = false;
    bool descriptions_ = false;
};

} // namespace

std::unique_ptr<Command> makeShowCommand() {
    return std::make_unique<ShowCommand>();
}

} // namespace vexactl
