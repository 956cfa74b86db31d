#include "packaging/fwupd/FwupdQuirk.h"

#include "models/VexaModelDfuTraits.h"

#include <VexaAPI/VexaModelNames.h>

#include <VexaAPI/VexaModelConfigurations.h>

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>
#include <vector>

namespace ORV {

namespace {

std::string instanceId(const OrvaneDeviceConf::Pair& pair) {
    return fmt::format("USB\\VID_{:04X}&PID_{:04X}", pair.first, pair.second);
}

// What fwupd must be told about a model's DFU behaviour:
// - ignore-upload: fwupd would read the image back after writing it; the boot loader's
//   read-back is for the factory tools, not a verification path;
// - no-bus-reset-attach: a device that is not manifestation tolerant but will detach
//   restarts by itself after writing its flash; a bus reset during that time (fwupd's way
//   to leave DFU mode) would cut the write short.
std::string flagsOf(const VexaModelDfuTraits& traits) {
    std::string flags = "ignore-upload";
    if (!traits.manifestationTolerant() && traits.willDetach()) {
        flags += ",no-bus-reset-attach";
    }
    return flags;
}

} // namespace

std::string fwupdQuirkFile() {
    std::string text =
        "# fwupd quirks for the Vexa USB audio devices: fwupd's generic DFU plugin updates them.\n"
        "# Generated from the library's model sets; do not edit.\n";
    for (const auto& [slot, name] : kVexaModelNames) {
        const auto flags = flagsOf(vexaModelDfuTraits(slot));
        const auto& dfuPairs = vexaDfuModeSet(slot).pairs;
        std::vector<std::string> counterparts;
        for (const auto& pair : dfuPairs) {
            counterparts.push_back(instanceId(pair));
        }
        text += fmt::format("\n# {}: application mode\n", name);
        for (const auto& pair : vexaApplicationModeSet(slot).pairs) {
            text += fmt::format("[{}]\nPlugin = dfu\nCounterpartGuid = {}\nFlags = {}\n",
                                instanceId(pair), fmt::join(counterparts, ","), flags);
        }
        text += fmt::format("# {}: DFU mode\n", name);
        for (const auto& pair : dfuPairs) {
            text += fmt::format("[{}]\nPlugin = dfu\nFlags = {}\n", instanceId(pair), flags);
        }
    }
    return text;
}

} // namespace ORV
