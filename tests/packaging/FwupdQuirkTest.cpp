// The fwupd quirk file names every vendor/product pair of every model set, in both modes,
// with only the flags fwupd's DFU plugin cannot read from the device.
#include "packaging/fwupd/FwupdQuirk.h"

#include <VexaAPI/VexaModelConfigurations.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// The quirk file as fwupd reads it: [GROUP] lines, then "Key = Value" lines.
Sections parse(const std::string& text) {
    Sections sections;
    std::string group;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.front() == '#') {
            continue;
        }
        if (line.front() == '[') {
            group = line.substr(1, line.find(']') - 1);
            EXPECT_EQ(sections.count(group), 0u) << "section listed twice: " << group;
            sections[group];
            continue;
        }
        const auto equals = line.find(" = ");
        EXPECT_NE(equals, std::string::npos) << line;
        sections[group][line.substr(0, equals)] = line.substr(equals + 3);
    }
    return sections;
}

std::string instanceId(const ORV::OrvaneDeviceConf::Pair& pair) {
    return fmt::format("USB\\VID_{:04X}&PID_{:04X}", pair.first, pair.second);
}

TEST(FwupdQuirk, EveryPairOfEveryModelInBothModes) {
    const auto sections = parse(ORV::fwupdQuirkFile());
    std::size_t expected = 0;
    for (std::size_t slot = 1; slot <= ORV::kVexaModelSlotCount; ++slot) {
        const auto modelSlot = static_cast<ORV::VexaModelSlot>(slot);
        SCOPED_TRACE(slot);
        // Nothing that the DFU functional descriptor says (tolerant, will detach) and nothing
        // that assumes it (no-bus-reset-attach, which strands a tolerant device): fwupd reads
        // that from each device, and the devices of one model may differ.
        const std::string flags = "ignore-upload";
        std::string counterparts;
        for (const auto& pair : ORV::vexaDfuModeSet(modelSlot).pairs) {
            counterparts += (counterparts.empty() ? "" : ",") + instanceId(pair);
        }
        for (const auto& pair : ORV::vexaApplicationModeSet(modelSlot).pairs) {
            ASSERT_EQ(sections.count(instanceId(pair)), 1u) << instanceId(pair);
            const auto& keys = sections.at(instanceId(pair));
            EXPECT_EQ(keys.at("Plugin"), "dfu");
            EXPECT_EQ(keys.at("CounterpartGuid"), counterparts);
            EXPECT_EQ(keys.at("Flags"), flags);
            ++expected;
        }
        for (const auto& pair : ORV::vexaDfuModeSet(modelSlot).pairs) {
            ASSERT_EQ(sections.count(instanceId(pair)), 1u) << instanceId(pair);
            const auto& keys = sections.at(instanceId(pair));
            EXPECT_EQ(keys.at("Plugin"), "dfu");
            EXPECT_EQ(keys.count("CounterpartGuid"), 0u);
            EXPECT_EQ(keys.at("Flags"), flags);
            ++expected;
        }
    }
    // Nothing else: no wildcard product, no vendor that ships no model.
    EXPECT_EQ(sections.size(), expected);
}

} // namespace
