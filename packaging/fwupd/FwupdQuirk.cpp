#include "packaging/fwupd/FwupdQuirk.h"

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

// What fwupd must be told that it cannot learn from the device: it would read the image back
// after writing it, and the boot loader's read-back is for the factory tools, not a
// verification path. How a device manifests and detaches, fwupd reads from the device's DFU
// functional descriptor and acts on, so no flag may assume it: no-bus-reset-attach, say,
// suits a device that is not manifestation tolerant and restarts by itself, but leaves one
// that is tolerant stranded in DFU mode, waiting for the bus reset the flag takes away; and
// the devices of one model need not all declare the same.
constexpr const char* kFlags = "ignore-upload";

} // namespace

std::string fwupdQuirkFile() {
    std::string text =
        "# fwupd quirks for the Vexa USB audio devices: fwupd's generic DFU plugin updates them.\n"
        "# Generated from the library's model sets; do not edit.\n";
    for (const auto& [slot, name] : kVexaModelNames) {
        const auto& dfuPairs = vexaDfuModeSet(slot).pairs;
        std::vector<std::string> counterparts;
        for (const auto& pair : dfuPairs) {
            counterparts.push_back(instanceId(pair));
        }
        text += fmt::format("\n# {}: application mode\n", name);
        for (const auto& pair : vexaApplicationModeSet(slot).pairs) {
            text += fmt::format("[{}]\nPlugin = dfu\nCounterpartGuid = {}\nFlags = {}\n",
                                instanceId(pair), fmt::join(counterparts, ","), kFlags);
        }
        text += fmt::format("# {}: DFU mode\n", name);
        for (const auto& pair : dfuPairs) {
            text += fmt::format("[{}]\nPlugin = dfu\nFlags = {}\n", instanceId(pair), kFlags);
        }
    }
    return text;
}

} // namespace ORV
