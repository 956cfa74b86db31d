#include "CommandTable.h"
#include "RemoteCommands.h"
#include <VexaHost/DeviceAccess.h>
#include <VexaHost/DeviceDescription.h>
#include <VexaHost/Error.h>
#include <VexaHost/ModelNames.h>
#include <VexaHost/PrintableText.h>
#include <VexaHost/Version.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace vexactl {

using namespace vexa::host;

namespace {

struct Row {
    std::size_t index = 0;
    ORV::OrvaneDeviceID id;
    std::string model;
    std::optional<ORV::OrvaneDeviceInfo> info;
    std::string error;
    // The device node this user may not open: such a device has no index to select it by.
    std::optional<std::string> deniedNode;
};

nlohmann::json rowJson(const Row& row) {
    auto object = describeDevice(row.id, row.info);
    object["index"] = row.deniedNode ? nlohmann::json() : nlohmann::json(row.index);
    if (!row.info) {
        object["error"] = row.error;
    }
    if (row.deniedNode) {
        object["state"] = "no-permission";
        object["node"] = *row.deniedNode;
    }
    return object;
}

void printRows(Output& output, const std::vector<Row>& rows) {
    if (output.json()) {
        nlohmann::json devices = nlohmann::json::array();
        for (const auto& row : rows) {
            devices.push_back(rowJson(row));
        }
        output.record({{"devices", devices}});
        return;
    }
    if (rows.empty()) {
        output.out() << "no devices\n";
        return;
    }
    std::size_t serialWidth = 6;
    for (const auto& row : rows) {
        serialWidth = std::max(serialWidth, printable(row.id.serialNumber).size());
    }
    output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:<9}  {:<4}  {:<5}  {}\n", "#", "MODEL",
                                "SERIAL", serialWidth, "VID:PID", "MODE", "API", "FIRMWARE");
    for (const auto& row : rows) {
        const auto vidPid = fmt::format("{:04x}:{:04x}", row.id.vid, row.id.pid);
        if (row.info) {
            output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:<9}  {:<4}  {:<5}  {}\n",
                                        row.index, row.model, printable(row.id.serialNumber),
                                        serialWidth, vidPid, row.info->inDFU ? "DFU" : "APP",
                                        versionText(row.info->apiVersion),
                                        versionText(row.info->fwVersion));
        } else if (row.deniedNode) {
            output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:<9}  {}\n", "-", row.model,
                                        printable(row.id.serialNumber), serialWidth, vidPid,
                                        printable(row.error));
        } else {
            output.out() << fmt::format("{:>3}  {:<12}  {:<{}}  {:<9}  error: {}\n", row.index,
                                        row.model, printable(row.id.serialNumber), serialWidth,
                                        vidPid, printable(row.error));
        }
    }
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

    // Devices that udev lists but that this user may not open: the library leaves them
    // out, the list shows them with what stops them and the fix.
    const auto unopenable = context.directory.unopenableDevices();
    for (const auto& device : unopenable) {
        const ORV::OrvaneDeviceID id{device.vid, device.pid, device.serial};
        auto listed = std::find_if(rows.begin(), rows.end(), [&](const Row& row) {
            return row.id.vid == id.vid && row.id.pid == id.pid &&
                   row.id.serialNumber == id.serialNumber;
        });
        if (listed == rows.end()) {
            Row row;
            row.id = id;
            row.model = modelName(id);
            listed = rows.insert(rows.end(), std::move(row));
        }
        listed->info.reset();
        listed->deniedNode = device.node;
        listed->error = fmt::format("no permission to open {}: {}", device.node, permissionFix());
    }
    printRows(context.output, rows);
    // Every device is listed, but a script must still learn that one of them failed: after
    // the list comes one error, the permission problem first since it has a fix. It has a
    // code of its own: the listing itself succeeded, only opening some devices did not.
    if (!unopenable.empty()) {
        throw permissionError(unopenable, ErrorCode::NoPermission);
    }
    std::vector<std::string> reasons;
    nlohmann::json serials = nlohmann::json::array();
    for (const auto& row : rows) {
        if (!row.info) {
            reasons.push_back(fmt::format("{}: {}", row.id.serialNumber, row.error));
            serials.push_back(row.id.serialNumber);
        }
    }
    if (!reasons.empty()) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("{} device(s) could not be read: {}", reasons.size(),
                                fmt::join(reasons, "; ")),
                    {{"serials", std::move(serials)}});
    }
    return 0;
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
