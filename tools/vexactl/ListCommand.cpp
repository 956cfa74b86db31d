#include "tools/vexactl/CommandTable.h"
#include "tools/vexactl/ModelNames.h"
#include "tools/vexactl/RemoteCommands.h"
#include "tools/vexactl/ToolError.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <vector>

namespace vexactl {

namespace {

struct Row {
    std::size_t index = 0;
    ORV::OrvaneDeviceID id;
    std::string model;
    std::optional<ORV::OrvaneDeviceInfo> info;
    std::string error;
};

std::string versionText(const ORV::OrvaneDeviceVersionPair& v) {
    return fmt::format("{}.{}", v.major, v.minor);
}

std::string versionText(const ORV::OrvaneDeviceVersionTriple& v) {
    return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

nlohmann::json rowJson(const Row& row) {
    nlohmann::json object = {
        {"index", row.index},
        {"model", row.model},
        {"serial", row.id.serialNumber},
        {"vid", row.id.vid},
        {"pid", row.id.pid},
        {"simulated", row.id.vid == ORV::kDummyVendorId},
    };
    if (row.info) {
        object["mode"] = row.info->inDFU ? "DFU" : "APP";
        object["manufacturer"] = row.info->manufacturer;
        object["product"] = row.info->product;
        object["api"] = versionText(row.info->apiVersion);
        object["firmware"] = versionText(row.info->fwVersion);
    } else {
        object["error"] = row.error;
    }
    return object;
}

int runList(CommandContext& context) {
    std::vector<Row> rows;
    // Each device is opened on its own so that one that fails is reported with the others.
    for (const auto& device : context.directory.enumerate()) {
        Row row;
        row.index = rows.size();
        row.id = device->deviceId();
        row.model = modelName(row.id);
        try {
            device->open(true);
            row.info = device->deviceInfo();
            if (!row.info) {
                row.error = "no device information";
            }
        } catch (const std::exception& e) {
            row.error = e.what();
        }
        try {
            device->close();
        } catch (const std::exception&) {
            // Closing is best effort; the row already says what went wrong.
        }
        rows.push_back(std::move(row));
    }

    // Devices that udev lists but that this user may not open are not "no devices".
    if (rows.empty()) {
        context.directory.checkPermissions();
    }
    // Every device is listed, but a script must still learn that one of them failed.
    const bool failed =
        std::any_of(rows.begin(), rows.end(), [](const Row& row) { return !row.info; });
    const int result = failed ? 1 : 0;
    auto& output = context.output;
    if (failed) {
        try {
            context.directory.checkPermissions();
        } catch (const ToolError& e) {
            output.warning(e.what());
        }
    }
    if (output.json()) {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& row : rows) {
            devices.push_back(rowJson(row));
        }
        output.record({{"devices", devices}});
        return result;
    }
    if (rows.empty()) {
        output.out() << "no devices\n";
        return 0;
    }
    std::size_t serialWidth = 6;
    for (const auto& row : rows) {
        serialWidth = std::max(serialWidth, row.id.serialNumber.size());
    }
    output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:<9}  {:<4}  {:<5}  {}\n", "#", "MODEL",
                                "SERIAL", serialWidth, "VID:PID", "MODE", "API", "FIRMWARE");
    for (const auto& row : rows) {
        const auto vidPid = fmt::format("{:04x}:{:04x}", row.id.vid, row.id.pid);
        if (row.info) {
            output.out() << fmt::format(
                "{:>3}  {:<12}  {:<{}}  {:<9}  {:<4}  {:<5}  {}\n", row.index, row.model,
                row.id.serialNumber, serialWidth, vidPid, row.info->inDFU ? "DFU" : "APP",
                versionText(row.info->apiVersion), versionText(row.info->fwVersion));
        } else {
            output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:<9}  error: {}\n", row.index,
                                        row.model, row.id.serialNumber, serialWidth, vidPid,
                                        row.error);
        }
    }
    return result;
}

class ListCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        return app.add_subcommand("list",
                                  "Attached devices: index, model, serial, mode, API, firmware");
    }
    int run(CommandContext& context) override { return runList(context); }
    int runThroughDaemon(CommandContext& context, const DaemonClient& daemon) override {
        return listThroughDaemon(context, daemon);
    }
};

} // namespace

std::unique_ptr<Command> makeListCommand() {
    return std::make_unique<ListCommand>();
}

} // namespace vexactl
