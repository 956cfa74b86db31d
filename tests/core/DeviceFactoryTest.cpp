// Identity to device model, as a host sees it.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <memory>
#include <typeindex>
#include <typeinfo>

namespace {

using namespace ORV;

struct ModelCase {
    VexaModelSlot slot;
    std::type_index built;
};

TEST(OrvaneDeviceFactory, EveryModelSetBuildsItsClassInBothModes) {
    const ModelCase cases[] = {
        {VexaModelSlot::VexaZeta, typeid(VexaZetaDevice)},
        {VexaModelSlot::VexaDelta2, typeid(VexaDelta2Device)},
        {VexaModelSlot::VexaEpsilon2, typeid(VexaEpsilon2Device)},
        {VexaModelSlot::VexaBeta2, typeid(VexaBeta2Device)},
        // VexaAlpha hardware is served by the VexaBeta class.
        {VexaModelSlot::VexaAlpha, typeid(VexaBetaDevice)},
        {VexaModelSlot::VexaBeta, typeid(VexaBetaDevice)},
        {VexaModelSlot::VexaDelta, typeid(VexaDeltaDevice)},
        {VexaModelSlot::VexaEpsilon, typeid(VexaEpsilonDevice)},
        {VexaModelSlot::VexaGamma, typeid(VexaGammaDevice)},
    };
    for (const ModelCase& c : cases) {
        for (const OrvaneDeviceConf* set :
             {&vexaApplicationModeSet(c.slot), &vexaDfuModeSet(c.slot)}) {
            for (const auto& [vid, pid] : set->pairs) {
                SCOPED_TRACE(::testing::Message() << "slot " << static_cast<int>(c.slot) << " "
                                                  << std::hex << vid << ":" << pid);
                const OrvaneDeviceID id{vid, pid, "SN1"};
                auto device = OrvaneDeviceFactory::makeDevice(
                    id, std::make_unique<OrvaneDeviceDummyBackend>());
                ASSERT_NE(device, nullptr);
                EXPECT_EQ(std::type_index(typeid(*device)), c.built);
                EXPECT_EQ(device->deviceId(), id);
                // The device carries the matched model set: it accepts firmware for every pair
                // of its own model and none of another model's.
                for (const auto& [mv, mp] : vexaModelSet(c.slot).pairs) {
                    OrvaneDeviceFWHolder fw;
                    fw.vid = mv;
                    fw.pid = mp;
                    EXPECT_TRUE(device->isFWForMe(fw));
                }
                const VexaModelSlot other = c.slot == VexaModelSlot::VexaGamma
                                                ? VexaModelSlot::VexaZeta
                                                : VexaModelSlot::VexaGamma;
                OrvaneDeviceFWHolder foreign;
                foreign.vid = vexaModelSet(other).pairs[0].first;
                foreign.pid = vexaModelSet(other).pairs[0].second;
                EXPECT_FALSE(device->isFWForMe(foreign));
            }
        }
    }
}

TEST(OrvaneDeviceFactory, IdentitiesNoModelAccepts) {
    const auto& family = vexaFamilySet();
    ASSERT_FALSE(family.pairs.empty());
    const OrvaneDeviceID unknown[] = {
        {0x1234, 0x5678, "X"},
        // Simulated identities belong to no model set.
        {0xFFFE, 0x1083, "DUM_DEL_v2.3"},
        // The family set accepts every product of its vendors; an unused product is no model.
        {family.pairs[0].first, 0xFFF0, "X"},
    };
    for (const auto& id : unknown) {
        SCOPED_TRACE(::testing::Message() << id);
        EXPECT_EQ(OrvaneDeviceFactory::makeDevice(id, std::make_unique<OrvaneDeviceDummyBackend>()),
                  nullptr);
    }
}

} // namespace
