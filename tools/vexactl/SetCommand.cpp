/*
 * Defines the "set" subcommand. parseAssignments turns the words into key and text pairs and
 * rejects malformed or repeated keys. run then has applyAssignments check and write everything,
 * prints each refusal through failWithRefusals, and prints what was read back. Through the daemon
 * the same pairs go to setThroughDaemon, so both paths reject the same input.
 */
#include "CommandTable.h"
#include "ParameterListing.h"
#include "RefusalReport.h"
#include "RemoteCommands.h"
#include <VexaHost/DeviceSession.h>
#include <VexaHost/Error.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/SettingAssignment.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <set>

namespace vexactl {

using namespace vexa::host;

namespace {

class SetCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* set = app.add_subcommand(
            "set", "Change settings: every value is checked first, then all are written "
                   "together, read back and printed");
        set->add_option("DEVICE", device_, "Serial number or list index")->required();
        set->add_option("ASSIGNMENT", words_,
                        "KEY=VALUE pairs (or one KEY VALUE): a number, true/false, on/off, "
                        "yes/no, text or an enumeration name")
            ->required();
        return set;
    }

    // The assignments are parsed before the device is opened, so a usage error never touches the
    // device.
    int run(CommandContext& context) override {
        std::vector<Assignment> assignments;
        for (const auto& [key, text] : parseAssignments()) {
            assignments.push_back({key, text});
        }
        const auto opened = context.directory.openSelected(device_);
        const auto session = sessionOf(*opened);
        AssignmentReport report;
        try {
            report = applyAssignments(*session, *opened, assignments);
        } catch (const Error& e) {
            if (e.causes().empty()) {
                throw;
            }
            failWithRefusals(context.output, e.causes());
        }
        // A report that wrote nothing ends with NothingToDo instead of printing an empty result.
        if (!report.written) {
            throw Error(ErrorCode::NothingToDo, kNothingWritten);
        }
        print(context.output, report.settings);
        return 0;
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return setThroughDaemon(context, daemon, device_, parseAssignments());
    }

private:
    // The KEY VALUE form is taken only for exactly two words whose first word has no '='. So "gain
    // 3" gives (gain, "3"), while "gain=3 mute=on" gives two pairs. The split is at the first '=',
    // so "name=a=b" gives (name, "a=b").
    std::vector<std::pair<std::string, std::string>> parseAssignments() const {
        std::vector<std::pair<std::string, std::string>> assignments;
        if (words_.size() == 2 && words_[0].find('=') == std::string::npos) {
            assignments.push_back({words_[0], words_[1]});
        } else {
            for (const auto& word : words_) {
                const auto equals = word.find('=');
                if (equals == std::string::npos) {
                    throw Error(
                        ErrorCode::Usage,
                        fmt::format("\"{}\" is not KEY=VALUE (see vexactl set --help)", word));
                }
                assignments.push_back({word.substr(0, equals), word.substr(equals + 1)});
            }
        }
        // A key given twice is refused before anything is sent, because which value would apply
        // would be unclear.
        std::set<std::string> seen;
        for (const auto& [key, text] : assignments) {
            if (!seen.insert(key).second) {
                throw Error(ErrorCode::Usage, fmt::format("{} is given more than once", key),
                            {{"key", key}});
            }
        }
        return assignments;
    }

    // Readable settings print their read-back value. Write-only ones print the value that was
    // sent, because reading them gives nothing.
    static void print(Output& output, const std::vector<AssignedSetting>& changes) {
        std::vector<ORV::SessionAPI::Param> readable;
        for (const auto& change : changes) {
            if (change.param.isReadable()) {
                if (output.json()) {
                    output.record(parameterJson(change.param));
                } else {
                    readable.push_back(change.param);
                }
                continue;
            }
            // A write-only message (a trigger) has nothing to read back.
            if (output.json()) {
                output.record(
                    {{"key", std::string(change.param.key())}, {"sent", valueJson(change.value)}});
            } else {
                output.out() << fmt::format("{}  sent {}\n", change.param.key(),
                                            humanValue(change.param, change.value));
            }
        }
        printListing(output.out(), ListingLevel::Values, readable);
    }

    std::string device_;
    std::vector<std::string> words_;
};

} // namespace

std::unique_ptr<Command> makeSetCommand() {
    return std::make_unique<SetCommand>();
}

} // namespace vexactl
