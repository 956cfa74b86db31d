// The vendor/product sets of the family: structure, vendors per slot, and that each model
// set accepts its own devices in both modes and nobody else's.

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <set>

namespace {

using ORV::OrvaneDeviceConf;
using ORV::VexaModelSlot;

// Vendors A, B and C, plus the vendor that simulated identities use.
constexpr uint16_t kVendorA = 0x35F0;
constexpr uint16_t kVendorB = 0x35F1;
constexpr uint16_t kVendorC = 0x35F2;
constexpr uint16_t kSimulatedVendor = 0xFFFE;

// Model slots are numbered from 1, as the assertion on e.slot == k checks, so loops run k from 1
// to kVexaModelSlotCount.
VexaModelSlot slot(std::size_t k) {
    return static_cast<VexaModelSlot>(k);
}

// Simulated identities carry these values as their kind, so they never move.
TEST(ModelConfigurations, SimulatedKindsKeepTheirModelValues) {
    using ORV::VexaDevicesEnum;
    // Simulated pids carry this value in their top four bits, so VexaDelta2 identities take the
    // form 0x1xxx.
    EXPECT_EQ(static_cast<int>(VexaDevicesEnum::VexaZeta), 0);
    EXPECT_EQ(static_cast<int>(VexaDevicesEnum::VexaDelta2), 1);
    EXPECT_EQ(static_cast<int>(VexaDevicesEnum::VexaEpsilon2), 2);
    EXPECT_EQ(static_cast<int>(VexaDevicesEnum::VexaBeta2), 3);
}

// The family set is entry 0 of vexaModelConfigurations and accepts any product (0xFFFF) of vendors
// A, B and C.
TEST(ModelConfigurations, FamilySetAcceptsEveryProductOfTheThreeVendors) {
    const OrvaneDeviceConf& family = ORV::vexaFamilySet();
    const std::vector<OrvaneDeviceConf::Pair> expected{
        {kVendorA, 0xFFFF}, {kVendorB, 0xFFFF}, {kVendorC, 0xFFFF}};
    EXPECT_EQ(family.pairs, expected);
    EXPECT_EQ(&family, &ORV::vexaModelConfigurations[0]);
}

TEST(ModelConfigurations, EachSlotHasTwoEqualSubsetsAndTheirConcatenation) {
    struct Expect {
        VexaModelSlot slot;
        std::vector<uint16_t> vendors;
    };
    // Listed in slot order, with the vendors each slot's subsets must name, position by position.
    const std::vector<Expect> table{
        {VexaModelSlot::VexaZeta, {kVendorB, kVendorC}},
        {VexaModelSlot::VexaDelta2, {kVendorB, kVendorC}},
        {VexaModelSlot::VexaEpsilon2, {kVendorB, kVendorC}},
        {VexaModelSlot::VexaBeta2, {kVendorC}},
        {VexaModelSlot::VexaAlpha, {kVendorC}},
        {VexaModelSlot::VexaBeta, {kVendorC}},
        {VexaModelSlot::VexaDelta, {kVendorC}},
        {VexaModelSlot::VexaEpsilon, {kVendorC}},
        {VexaModelSlot::VexaGamma, {kVendorC}},
    };
    // Ties the table length to the slot count, so a new slot needs a new row here.
    ASSERT_EQ(table.size(), ORV::kVexaModelSlotCount);
    for (std::size_t k = 1; k <= ORV::kVexaModelSlotCount; ++k) {
        SCOPED_TRACE("slot " + std::to_string(k));
        const Expect& e = table[k - 1];
        ASSERT_EQ(static_cast<std::size_t>(e.slot), k);
        const auto& app = ORV::vexaApplicationModeSet(e.slot);
        const auto& dfu = ORV::vexaDfuModeSet(e.slot);
        const auto& set = ORV::vexaModelSet(e.slot);
        // Slot k uses entries 3k-2, 3k-1 and 3k: slot 1 uses 1, 2 and 3, and slot 9 uses 25, 26
        // and 27.
        EXPECT_EQ(&app, &ORV::vexaModelConfigurations[3 * k - 2]);
        EXPECT_EQ(&dfu, &ORV::vexaModelConfigurations[3 * k - 1]);
        EXPECT_EQ(&set, &ORV::vexaModelConfigurations[3 * k]);

        ASSERT_EQ(app.pairs.size(), e.vendors.size());
        ASSERT_EQ(dfu.pairs.size(), e.vendors.size());
        for (std::size_t i = 0; i < e.vendors.size(); ++i) {
            EXPECT_EQ(app.pairs[i].first, e.vendors[i]);
            EXPECT_EQ(dfu.pairs[i].first, e.vendors[i]);
            // At each position both subsets name the same vendor, but each mode needs a product of
            // its own.
            EXPECT_NE(app.pairs[i].second, dfu.pairs[i].second) << "modes need their own product";
        }
        auto both = app.pairs;
        both.insert(both.end(), dfu.pairs.begin(), dfu.pairs.end());
        // The model set is the application pairs followed by the DFU pairs, in that order.
        EXPECT_EQ(set.pairs, both);
    }
}

TEST(ModelConfigurations, ModelSetsUseNoWildcardNoVendorANoSimulatedVendorAndNoSharedPair) {
    std::set<OrvaneDeviceConf::Pair> seen;
    for (std::size_t k = 1; k <= ORV::kVexaModelSlotCount; ++k) {
        for (const auto& [vid, pid] : ORV::vexaModelSet(slot(k)).pairs) {
            EXPECT_NE(pid, 0xFFFF);
            EXPECT_NE(vid, kVendorA);
            EXPECT_NE(vid, kSimulatedVendor);
            // insert reports false for a pair already seen, which catches a pair that two model
            // sets share.
            EXPECT_TRUE(seen.insert({vid, pid}).second) << "pair in two model sets";
        }
    }
}

// Walking the model sets in slot order, as the device factory does, finds a device's own
// model in application mode and after it restarted into DFU mode.
TEST(ModelConfigurations, FirstAcceptingSlotIsTheDevicesOwnModelInBothModes) {
    // Returns the first slot whose model set accepts the pair, or 0 when none does; 0 can never be
    // a real slot, since slots start at 1.
    const auto firstSlot = [](uint16_t vid, uint16_t pid) -> std::size_t {
        for (std::size_t k = 1; k <= ORV::kVexaModelSlotCount; ++k) {
            if (ORV::vexaModelSet(slot(k)).isVIDPIDCompatible(vid, pid)) {
                return k;
            }
        }
        return 0;
    };
    for (std::size_t k = 1; k <= ORV::kVexaModelSlotCount; ++k) {
        for (const auto* subset :
             {&ORV::vexaApplicationModeSet(slot(k)), &ORV::vexaDfuModeSet(slot(k))}) {
            for (const auto& [vid, pid] : subset->pairs) {
                EXPECT_EQ(firstSlot(vid, pid), k) << std::hex << vid << ":" << pid;
            }
        }
    }
    // The family set accepts any product of vendor A, but no model does.
    EXPECT_TRUE(ORV::vexaFamilySet().isVIDPIDCompatible(kVendorA, 0x0110));
    EXPECT_EQ(firstSlot(kVendorA, 0x0110), 0u);
    // Simulated identities, and product 0x0001 of vendor C, match no model set.
    EXPECT_EQ(firstSlot(kSimulatedVendor, 0x1083), 0u);
    EXPECT_EQ(firstSlot(kVendorC, 0x0001), 0u);
}

} // namespace
