#include "tools/vexactl/CommandTable.h"
#include "tools/vexactl/DeviceSession.h"
#include "tools/vexactl/ParameterListing.h"
#include "tools/vexactl/ParameterText.h"
#include "tools/vexactl/RemoteCommands.h"
#include "tools/vexactl/ToolError.h"
#include "tools/vexactl/ValueParser.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <set>

namespace vexactl {

namespace {

struct Assignment {
    std::string key;
    std::string text;
};

struct Change {
    ORV::SessionAPI::Param param;
    ORV::ParamValue value;
};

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

    int run(CommandContext& context) override {
        const auto assignments = parseAssignments();
        const auto opened = context.directory.openSelected(device_);
        const auto session = sessionOf(*opened);

        // Nothing reaches the device unless every assignment is good.
        std::vector<Change> changes;
        std::vector<ToolError> errors;
        for (const auto& assignment : assignments) {
            try {
                changes.push_back(check(*session, assignment));
            } catch (const ToolError& e) {
                errors.push_back(e);
            }
        }
        if (!errors.empty()) {
            // Every problem in the order given; the exit code is that of a bad value when
            // there is one (a failure), else that of a missing key.
            for (const auto& error : errors) {
                context.output.error(error);
            }
            const auto first = std::find_if(errors.begin(), errors.end(),
                                            [](const ToolError& e) { return e.exitCode() == 1; });
            throw(first != errors.end() ? *first : errors.front()).reported();
        }

        // Start from what the device holds now, so that only the named fields change.
        std::vector<std::pair<std::string, bool>> messages; // key, readable
        for (const auto& change : changes) {
            std::pair message{messageKeyOf(change.param.key()), change.param.isReadable()};
            if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
                messages.push_back(std::move(message));
            }
        }
        for (const auto& [message, readable] : messages) {
            if (readable) {
                readMessage(*session, *opened, message);
            }
        }
        std::size_t nothing = 0;
        for (const auto& change : changes) {
            // A trigger's zero value (outside the field's range) means "nothing": the
            // message stays all zero and is not sent.
            if (!change.param.isReadable() && !change.param.set_check(change.value)) {
                ++nothing;
                continue;
            }
            try {
                change.param.set(change.value);
            } catch (const std::exception& e) {
                throw ToolError(ErrorCode::InvalidValue,
                                fmt::format("{}: {}", change.param.key(), e.what()),
                                {{"key", std::string(change.param.key())}});
            }
        }
        if (nothing == changes.size()) {
            throw ToolError(ErrorCode::NothingToDo,
                            "nothing sent: every value given is the trigger's empty value");
        }
        for (const auto& [message, readable] : messages) {
            writeMessage(*session, *opened, message);
        }
        // Show what the device now reports, not what was asked for: a float is rounded
        // to the field's step, and a device may refuse a change.
        for (const auto& [message, readable] : messages) {
            if (readable) {
                readMessage(*session, *opened, message);
            }
        }
        print(context.output, changes);
        return 0;
    }

    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        std::vector<std::pair<std::string, std::string>> assignments;
        for (const auto& assignment : parseAssignments()) {
            assignments.emplace_back(assignment.key, assignment.text);
        }
        return setThroughDaemon(context, daemon, device_, assignments);
    }

private:
    std::vector<Assignment> parseAssignments() const {
        std::vector<Assignment> assignments;
        if (words_.size() == 2 && words_[0].find('=') == std::string::npos) {
            assignments.push_back({words_[0], words_[1]});
        } else {
            for (const auto& word : words_) {
                const auto equals = word.find('=');
                if (equals == std::string::npos) {
                    throw ToolError(
                        ErrorCode::Usage,
                        fmt::format("\"{}\" is not KEY=VALUE (see vexactl set --help)", word));
                }
                assignments.push_back({word.substr(0, equals), word.substr(equals + 1)});
            }
        }
        std::set<std::string> seen;
        for (const auto& assignment : assignments) {
            if (!seen.insert(assignment.key).second) {
                throw ToolError(ErrorCode::Usage,
                                fmt::format("{} is given more than once", assignment.key),
                                {{"key", assignment.key}});
            }
        }
        return assignments;
    }

    static Change check(const ORV::SessionAPI& session, const Assignment& assignment) {
        auto param = parameterOf(session, assignment.key);
        if (!param.isWritable()) {
            throw ToolError(ErrorCode::ReadOnly, fmt::format("{} is read-only", assignment.key),
                            {{"key", assignment.key}});
        }
        auto value = parseValue(param, assignment.text);
        return {std::move(param), std::move(value)};
    }

    static void print(Output& output, const std::vector<Change>& changes) {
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
