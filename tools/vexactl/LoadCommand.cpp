#include "tools/vexactl/CatalogueDirectory.h"
#include "tools/vexactl/CommandTable.h"
#include "tools/vexactl/DeviceSession.h"
#include "tools/vexactl/ModelNames.h"
#include "tools/vexactl/ParameterText.h"
#include "tools/vexactl/Profile.h"
#include "tools/vexactl/TextFile.h"
#include "tools/vexactl/ToolError.h"
#include "tools/vexactl/ValueParser.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <set>

namespace vexactl {

namespace {

struct PlannedChange {
    ORV::SessionAPI::Param param;
    ORV::ParamValue value;
    std::string from; // as people read it
    std::string to;
};

struct Skipped {
    std::string key;
    std::string reason;
};

// What loading a profile onto a device would do.
struct LoadPlan {
    std::vector<PlannedChange> changes;
    std::size_t unchanged = 0;
    std::vector<Skipped> skipped;     // in the file, but not applicable to this device
    std::vector<std::string> missing; // settings of the device the file does not have
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

LoadPlan planLoad(const ORV::SessionAPI& session, const ProfileContents& profile) {
    LoadPlan plan;
    const auto settings = profileSettings(session);
    std::set<std::string> known;
    for (const auto& param : settings) {
        known.emplace(param.key());
    }
    for (const auto& [key, stored] : profile.settings.items()) {
        if (known.count(key) != 0) {
            continue;
        }
        std::string reason =
            fmt::format("no such setting in API {}", versionText(session.getVersion()));
        try {
            const auto param = session.getParam(key);
            reason = param.isWritable()
                         ? "not a setting (the device does not report it)"
                         : fmt::format("read-only in API {}", versionText(session.getVersion()));
        } catch (const std::exception&) {
        }
        plan.skipped.push_back({key, reason});
    }
    // Catalogue order, so that related fields are written together and reports read well.
    for (const auto& param : settings) {
        const auto key = std::string(param.key());
        const auto stored = profile.settings.find(key);
        if (stored == profile.settings.end()) {
            plan.missing.push_back(key);
            continue;
        }
        ORV::ParamValue value;
        try {
            value = parseJsonValue(param, *stored);
        } catch (const ToolError& e) {
            // The message names the key first; the report names it already.
            std::string reason = e.what();
            if (reason.rfind(key + ": ", 0) == 0) {
                reason.erase(0, key.size() + 2);
            }
            plan.skipped.push_back({key, reason});
            continue;
        }
        const auto current = param.get();
        const auto from = humanValue(param, current);
        const auto to = humanValue(param, value);
        if (current == value || from == to) {
            ++plan.unchanged;
            continue;
        }
        plan.changes.push_back({param, value, from, to});
    }
    return plan;
}

nlohmann::json skippedJson(const LoadPlan& plan) {
    nlohmann::json skipped = nlohmann::json::array();
    for (const auto& entry : plan.skipped) {
        skipped.push_back({{"key", entry.key}, {"reason", entry.reason}});
    }
    return skipped;
}

nlohmann::json changesJson(const LoadPlan& plan) {
    nlohmann::json changes = nlohmann::json::array();
    for (const auto& change : plan.changes) {
        changes.push_back({{"key", std::string(change.param.key())},
                           {"from", valueJson(change.param.get())},
                           {"to", valueJson(change.value)}});
    }
    return changes;
}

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
        const auto model = modelName(opened->deviceId());
        if (!equalsIgnoringCase(profile.model, model)) {
            throw ToolError(ErrorCode::ProfileMismatch,
                            fmt::format("{} is a profile of a {}, and {} is a {}", source,
                                        profile.model, opened->deviceId().serialNumber, model),
                            {{"file", source}, {"profileModel", profile.model}, {"model", model}});
        }
        const auto session = sessionOf(*opened);
        std::vector<std::string> messages;
        for (const auto& param : profileSettings(*session)) {
            auto message = messageKeyOf(param.key());
            if (std::find(messages.begin(), messages.end(), message) == messages.end()) {
                messages.push_back(std::move(message));
            }
        }
        for (const auto& message : messages) {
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

        // Every value was checked while planning; now stage them and write each message
        // once, then read back what the device took.
        std::set<std::string> touched;
        for (const auto& change : plan.changes) {
            try {
                change.param.set(change.value);
            } catch (const std::exception& e) {
                throw ToolError(ErrorCode::InvalidValue,
                                fmt::format("{}: {}", change.param.key(), e.what()),
                                {{"key", std::string(change.param.key())}});
            }
            touched.insert(messageKeyOf(change.param.key()));
        }
        for (const auto& message : messages) {
            if (touched.count(message) != 0) {
                writeMessage(*session, *opened, message);
            }
        }
        for (const auto& message : messages) {
            if (touched.count(message) != 0) {
                readMessage(*session, *opened, message);
            }
        }
        report(output, plan, false);
        return 0;
    }

private:
    static void report(Output& output, const LoadPlan& plan, bool dryRun) {
        if (output.json()) {
            output.record({{"dryRun", dryRun},
                           {dryRun ? "differences" : "applied", changesJson(plan)},
                           {"unchanged", plan.unchanged},
                           {"skipped", skippedJson(plan)},
                           {"notInProfile", plan.missing}});
            return;
        }
        auto& out = output.out();
        if (dryRun) {
            out << (plan.changes.empty()
                        ? std::string("the device already holds every setting of the profile\n")
                        : fmt::format("{} setting(s) differ (device -> profile):\n",
                                      plan.changes.size()));
            for (const auto& change : plan.changes) {
                out << fmt::format("  {}: {} -> {}\n", change.param.key(), change.from, change.to);
            }
        } else {
            out << fmt::format("applied {} setting(s), {} already as in the profile\n",
                               plan.changes.size(), plan.unchanged);
            for (const auto& change : plan.changes) {
                out << fmt::format("  {}: {} -> {}\n", change.param.key(), change.from,
                                   humanValue(change.param, change.param.get()));
            }
        }
        if (!plan.skipped.empty()) {
            out << fmt::format("{} setting(s) of the profile do not fit this device and are "
                               "left alone:\n",
                               plan.skipped.size());
            for (const auto& entry : plan.skipped) {
                out << fmt::format("  {}: {}\n", entry.key, entry.reason);
            }
        }
        if (!plan.missing.empty()) {
            out << fmt::format("{} setting(s) of the device are not in the profile and keep "
                               "their values:\n",
                               plan.missing.size());
            for (const auto& key : plan.missing) {
                out << fmt::format("  {}\n", key);
            }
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
