// Putting a profile onto a device: plan, then apply, or only the differences on a dry run.
#include "host/EmulatedDesk.h"

#include <VexaHost/ProfileApplication.h>
#include <VexaHost/SettingAssignment.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using vexa::host::ErrorCode;

// A profile of the device as it stands now, as `vexactl save` and GET /profile make it.
vexa::host::ProfileContents profileOf(EmulatedDesk& desk) {
    // Reads every profile message from the device first, so the session holds current values when
    // makeProfile snapshots them. The dump is then parsed back the way a saved file would be.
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
    // Gain is set to 10 and saved, then changed to 50. Applying the profile restores 10, while a
    // dry run leaves 50 in place.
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
        // Only the gain differs from the saved profile, so the plan holds one change and counts
        // everything else as unchanged.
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
        // This inner scope destroys the Beta2 desk, and uninstalls its bus, before the other desk
        // is built.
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
    // An unchanged gain shows the refusal came before any write.
    EXPECT_EQ(other.read("/input/xlr1/gain"), before);
}

// Loading a profile of which nothing fits the device does nothing: the "nothing to do"
// verdict, in the result and in the JSON every front end reports from, with what was skipped.
// A profile that fits in part, or whose settings the device holds already, is no such case.
TEST(ProfileApplication, NothingToDoWhenNothingOfTheProfileFits) {
    struct Case {
        const char* name;
        nlohmann::json settings;
        bool dryRun;
        bool nothingToDo;
        std::size_t skipped;
    };
    // Each case gives the settings, the expected verdict and how many settings are skipped. "one
    // fits" skips one key but still has work to do. "held already" fits but changes nothing, and
    // that is not the nothing-to-do case either.
    const std::vector<Case> cases{
        {"unknown keys", {{"/no/such", 1}, {"/input/xlr9/gain", 3}}, false, true, 2},
        {"unknown keys, dry run", {{"/no/such", 1}}, true, true, 1},
        {"values out of range",
         {{"/input/xlr1/gain", 500}, {"/input/xlr1/mute", "maybe"}},
         false,
         true,
         2},
        {"a status value", {{"/status/sample_rate_hz", 48000}}, false, true, 1},
        {"no settings", nlohmann::json::object(), false, true, 0},
        {"one fits", {{"/no/such", 1}, {"/input/xlr1/gain", 20}}, false, false, 1},
        {"held already", {{"/input/xlr1/gain", 0}}, true, false, 0},
    };
    for (const auto& c : cases) {
        EmulatedDesk desk;
        const vexa::host::ProfileContents profile{"VexaDelta2", "2.3", "", c.settings};
        const auto result = vexa::host::applyProfile(desk.device(), profile, "p.json", c.dryRun);
        EXPECT_EQ(result.nothingToDo, c.nothingToDo) << c.name;
        EXPECT_EQ(result.plan.skipped.size(), c.skipped) << c.name;

        // The JSON must carry the same verdict as the result. loadVerdict turns it back into a
        // NothingToDo error only when the flag is set, passing the skipped list on as a detail.
        const auto json = vexa::host::loadPlanJson(result.plan, c.dryRun);
        EXPECT_EQ(json["nothingToDo"], c.nothingToDo) << c.name;
        const auto verdict = vexa::host::loadVerdict(json);
        ASSERT_EQ(verdict.has_value(), c.nothingToDo) << c.name;
        if (verdict) {
            EXPECT_EQ(verdict->code(), ErrorCode::NothingToDo) << c.name;
            EXPECT_EQ(verdict->details()["skipped"], json["skipped"]) << c.name;
            // The gain is still at the emulated default of 0, so nothing was written.
            EXPECT_EQ(desk.read("/input/xlr1/gain"), ORV::ParamValue(int32_t{0})) << c.name;
        }
    }
}

} // namespace
