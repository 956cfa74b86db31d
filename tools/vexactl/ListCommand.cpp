#include "tools/vexactl/Commands.h"
#include "tools/vexactl/DeviceModelName.h"

#include <VexaAPI/VexaAPI.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

namespace vexactl {

ORV::OrvaneDeviceConf toolConfiguration(const GlobalOptions& options) {
    if (!options.simulated) {
        return ORV::OrvaneDeviceConf{ORV::vexaFamilySet()};
    }
    // The newest version of each simulated model.
    return ORV::OrvaneDeviceConf{ORV::vexaFamilySet(),
                                 ORV::OrvaneDeviceConf{{ORV::kDummyVendorId, 0x0FFF},
                                                       {ORV::kDummyVendorId, 0x1FFF},
                                                       {ORV::kDummyVendorId, 0x2FFF},
                                                       {ORV::kDummyVendorId, 0x3FFF}}};
}

namespace {

struct Row {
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

} // namespace

int listCommand(const GlobalOptions& options, std::FILE* out, std::FILE* err) {
    std::vector<Row> rows;
    for (const auto& device : ORV::OrvaneDevice::enumerate(toolConfiguration(options))) {
        Row row{device->deviceId(), deviceModelName(device->deviceId()), std::nullopt, {}};
        try {
            device->open(true);
            row.info = device->deviceInfo();
        } catch (const std::exception& e) {
            row.error = e.what();
        }
        device->close();
        rows.push_back(std::move(row));
    }

    int status = 0;
    for (const Row& row : rows) {
        if (!row.error.empty()) {
            std::fprintf(err, "vexactl: %s (serial %s): %s\n", row.model.c_str(),
                         row.id.serialNumber.c_str(), row.error.c_str());
            status = 1;
        }
    }
    if (options.json) {
        nlohmann::json devices = nlohmann::json::array();
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            nlohmann::json d = {{"index", i},
                                {"model", row.model},
                                {"vid", row.id.vid},
                                {"pid", row.id.pid},
                                {"serial", row.id.serialNumber}};
            if (row.info) {
                d["mode"] = row.info->inDFU ? "dfu" : "app";
                d["product"] = row.info->product;
                if (!row.info->inDFU) {
                    d["api"] = versionText(row.info->apiVersion);
                }
                d["firmware"] = versionText(row.info->fwVersion);
            } else {
                d["error"] = row.error;
            }
            devices.push_back(std::move(d));
        }
        std::fprintf(out, "%s\n", nlohmann::json{{"devices", devices}}.dump().c_str());
        return status;
    }
    if (rows.empty()) {
        std::fprintf(out, "No devices.\n");
        return status;
    }
    std::fprintf(out, "%-3s %-24s %-11s %-20s %-5s %-6s %s\n", "#", "MODEL", "VID:PID", "SERIAL",
                 "MODE", "API", "FIRMWARE");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string ids = fmt::format("{:04x}:{:04x}", row.id.vid, row.id.pid);
        if (!row.info) {
            std::fprintf(out, "%-3zu %-24s %-11s %-20s error: %s\n", i, row.model.c_str(),
                         ids.c_str(), row.id.serialNumber.c_str(), row.error.c_str());
            continue;
        }
        const bool dfu = row.info->inDFU;
        std::fprintf(out, "%-3zu %-24s %-11s %-20s %-5s %-6s %s\n", i, row.model.c_str(),
                     ids.c_str(), row.id.serialNumber.c_str(), dfu ? "DFU" : "APP",
                     dfu ? "-" : versionText(row.info->apiVersion).c_str(),
                     versionText(row.info->fwVersion).c_str());
    }
    return status;
}

} // namespace vexactl
