// Putting a profile onto a device: plan, then apply, or only the differences on a dry run.
#include "host/EmulatedDesk.h"

#include <VexaHost/ProfileApplication.h>
#include <VexaHost/SettingAssignment.h>

#include <gtest/gtest.h>

namespace {

using vexa::host::ErrorCode;

// A profile of the device as it stands now, as `vexactl save` and GET /profile make it.
vexa::host::ProfileContents profileOf(EmulatedDesk& desk) {
    for (const auto& message : vexa::host::profileMessages(desk.session())) {
        vexa::host::readMessage(desk.session(), desk.device(), message);
    }
    return vexa::host::parseProfile(vexa::host::makeProfile(desk.device(), desk.session()).dump(),
                                    "saved.json");
}

TEST(ProfileApplication, DryRunListsTheDifferencesAndApplyingPutsThemBack) {
    struct Case {
        const char* name;
        bool dryRun;
        ORV::ParamValue gainAfter;
    };
    const std::vector<Case> cases{{"dry run", true, ORV::ParamValue(int32_t{50})},
                                  {"applied", false, ORV::ParamValue(int32_t{10})}};
    for (const auto& c : cases) {
        EmulatedDesk desk;
        vexa::host::applyAssignments(desk.session(), desk.device(), {{"/input/xlr1/gain", 10}});
        const auto profile = profileOf(desk);
        vexa::host::applyAssignments(desk.session(), desk.device(), {{"/input/xlr1/gain", 50}});

        const auto result =
            vexa::host::applyProfile(desk.device(), profile, "saved.json", c.dryRun);
        EXPECT_EQ(result.dryRun, c.dryRun) << c.name;
        EXPECT_EQ(result.deviceApi, "2.3") << c.name;
        ASSERT_EQ(result.plan.changes.size(), 1u) << c.name;
        EXPECT_EQ(result.plan.changes[0].param.key(), "/input/xlr1/gain") << c.name;
        EXPECT_EQ(result.plan.changes[0].current, ORV::ParamValue(int32_t{50})) << c.name;
        EXPECT_EQ(result.plan.changes[0].value, ORV::ParamValue(int32_t{10})) << c.name;
        EXPECT_GT(result.plan.unchanged, 0u) << c.name;
        EXPECT_EQ(desk.read("/input/xlr1/gain"), c.gainAfter) << c.name;
    }
}

TEST(ProfileApplication, AProfileOfAnotherModelChangesNothing) {
    vexa::host::ProfileContents profile;
    {
        EmulatedDesk beta2("VexaBeta2", std::nullopt);
        profile = profileOf(beta2);
    }
    EmulatedDesk other;
    const auto before = other.read("/input/xlr1/gain");
    try {
        vexa::host::applyProfile(other.device(), profile, "beta2.json", false);
        FAIL() << "applied";
    } catch (const vexa::host::Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::ProfileMismatch) << e.what();
        EXPECT_NE(std::string(e.what()).find("beta2.json"), std::string::npos) << e.what();
    }
    EXPECT_EQ(other.read("/input/xlr1/gain"), before);
}

} // namespace
