// Changing settings as every front end does: all checked, then written together.
#include "host/EmulatedDesk.h"

#include <VexaHost/SettingAssignment.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

using nlohmann::json;
using vexa::host::Assignment;
using vexa::host::ErrorCode;

// One parameterised case: the assignments handed to applyAssignments, and in `holds` the values
// the device must report afterwards. Keys missing from `holds`, such as a trigger, are never read
// back.
struct Written {
    const char* name;
    std::vector<Assignment> assignments;
    // What the device holds afterwards, key by key.
    std::vector<std::pair<std::string, ORV::ParamValue>> holds;
};

// Lets gtest print a failing case by its name rather than dumping the struct's bytes.
void PrintTo(const Written& c, std::ostream* os) {
    *os << c.name;
}

class AppliedAssignments : public ::testing::TestWithParam<Written> {};

// Each case runs on a fresh EmulatedDesk, so no value carries over between cases. The report must
// say something was written and hold one setting per assignment, matched by index to keep the
// input order. Then every key in `holds` is read from the device.
TEST_P(AppliedAssignments, ReachTheDeviceAndAreReadBack) {
    const auto& c = GetParam();
    EmulatedDesk desk;
    const auto report = vexa::host::applyAssignments(desk.session(), desk.device(), c.assignments);
    EXPECT_TRUE(report.written);
    // ASSERT rather than EXPECT, so the indexed loop below can never read past the end of
    // report.settings.
    ASSERT_EQ(report.settings.size(), c.assignments.size());
    for (std::size_t i = 0; i < c.assignments.size(); ++i) {
        EXPECT_EQ(report.settings[i].param.key(), c.assignments[i].key) << "in the order given";
    }
    for (const auto& [key, value] : c.holds) {
        EXPECT_EQ(desk.read(key), value) << key;
    }
}

// The last argument names each instance after Written::name, so those names must be unique and
// usable as gtest identifiers. "0x20" shows that typed text may be hexadecimal and becomes 32.
INSTANTIATE_TEST_SUITE_P(
    Settings, AppliedAssignments,
    ::testing::Values(
        Written{"TypedText",
                {{"/input/xlr1/gain", "0x20"}},
                {{"/input/xlr1/gain", ORV::ParamValue(int32_t{32})}}},
        Written{"JsonNumberAndBool",
                {{"/input/xlr1/gain", 24}, {"/input/xlr1/mute", true}},
                {{"/input/xlr1/gain", ORV::ParamValue(int32_t{24})},
                 {"/input/xlr1/mute", ORV::ParamValue(true)}}},
        // A float is rounded to the field's step by the device; the report holds that.
        Written{"FloatRoundedToItsStep",
                {{"/routing/mixer/crossfade", "12.3"}},
                {{"/routing/mixer/crossfade", ORV::ParamValue(12.5f)}}},
        Written{"TwoMessagesAndATrigger",
                {{"/input/xlr1/gain", "12"},
                 {"/output/headphone1/volume", "-6"},
                 {"/trigger/event", "reset_default"}},
                {{"/input/xlr1/gain", ORV::ParamValue(int32_t{12})},
                 {"/output/headphone1/volume", ORV::ParamValue(-6.0f)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each case gets its own desk and must throw vexa::host::Error. The top code and the ordered list
// of cause codes must both match, and every cause's details must carry a "key" entry. Valid
// entries add no cause: "read-only" lists only ReadOnly although gain "1" is valid.
TEST(RefusedAssignments, EveryRefusalIsReportedInOrderAndNothingIsWritten) {
    struct Case {
        const char* name;
        std::vector<Assignment> assignments;
        ErrorCode code;
        std::vector<ErrorCode> causes;
    };
    const std::vector<Case> cases{
        {"unknown keys only",
         {{"/input/xlr1/gian", "3"}, {"/nope", "1"}},
         ErrorCode::KeyNotFound,
         {ErrorCode::KeyNotFound, ErrorCode::KeyNotFound}},
        // A failure decides the code over a missing key, wherever it stands.
        {"unknown key, then a bad value",
         {{"/input/xlr1/gain", "1"}, {"/nope", "1"}, {"/input/xlr1/mute", "maybe"}},
         ErrorCode::InvalidValue,
         {ErrorCode::KeyNotFound, ErrorCode::InvalidValue}},
        {"read-only",
         {{"/input/xlr1/gain", "1"}, {"/status/sample_rate_hz", "44100"}},
         ErrorCode::ReadOnly,
         {ErrorCode::ReadOnly}},
        {"out of range as JSON",
         {{"/input/xlr1/gain", 1000}},
         ErrorCode::InvalidValue,
         {ErrorCode::InvalidValue}},
    };
    for (const auto& c : cases) {
        EmulatedDesk desk;
        // Gain is compared before and after in every case. In three cases gain has a valid
        // assignment and still must not change, so a refused batch writes none of its entries.
        const auto before = desk.read("/input/xlr1/gain");
        try {
            vexa::host::applyAssignments(desk.session(), desk.device(), c.assignments);
            // ADD_FAILURE rather than FAIL keeps the loop going, so later cases and the gain check
            // below still run.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const vexa::host::Error& e) {
            EXPECT_EQ(e.code(), c.code) << c.name;
            std::vector<ErrorCode> causes;
            for (const auto& cause : e.causes()) {
                causes.push_back(cause.code());
                EXPECT_TRUE(cause.details().contains("key")) << c.name << ": " << cause.what();
            }
            EXPECT_EQ(causes, c.causes) << c.name;
        }
        EXPECT_EQ(desk.read("/input/xlr1/gain"), before) << c.name;
    }
}

// "NULL" is the trigger's empty entry. Applying only that gives written == false and issues no
// control transfer.
TEST(NothingToWrite, EveryValueATriggersEmptyValueSendsNothing) {
    EmulatedDesk desk;
    // Reset after the desk is built, so transfers made while setting it up are not counted.
    desk.bus().resetCounters();
    const auto report =
        vexa::host::applyAssignments(desk.session(), desk.device(), {{"/trigger/event", "NULL"}});
    EXPECT_FALSE(report.written);
    EXPECT_EQ(desk.bus().counters().controlTransfers, 0u);
}

// Gain is written and sticks, the headphone write fails with WriteRefused, and the session already
// holds 40 without any further tick.
TEST(RefusedWrite, TheDeviceThatStillAnswersRefusedAndWhatWasWrittenStays) {
    EmulatedDesk desk;
    // The first vendor write goes through; the second is stalled.
    ORV::Emulation::ControlFault fault;
    fault.when.bmRequestType = 0x41;
    fault.kind = ORV::Emulation::ControlFault::Kind::Stall;
    fault.skip = 1;
    ASSERT_TRUE(ORV::Emulation::armEmulatedFault(desk.emulated(), fault));
    try {
        vexa::host::applyAssignments(
            desk.session(), desk.device(),
            {{"/input/xlr1/gain", "40"}, {"/output/headphone1/volume", "-9"}});
        FAIL() << "accepted";
    } catch (const vexa::host::Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::WriteRefused) << e.what();
        // The details name the message part of the key, "/output", not the full key
        // "/output/headphone1/volume".
        EXPECT_EQ(e.details().value("message", ""), "/output");
    }
    // Read back already: the session holds what the device holds.
    EXPECT_EQ(desk.session().getParam("/input/xlr1/gain").get(), ORV::ParamValue(int32_t{40}));
    // Only that -9 never arrived is checked; what the volume holds instead is not pinned.
    EXPECT_NE(desk.read("/output/headphone1/volume"), ORV::ParamValue(-9.0f));
}

// A Disconnect fault on a vendor write comes back as DeviceFailure, whereas the stall in the
// previous test gives WriteRefused.
TEST(GoneDevice, AWriteToADeviceThatLeftIsADeviceFailure) {
    EmulatedDesk desk;
    ORV::Emulation::ControlFault fault;
    fault.when.bmRequestType = 0x41;
    fault.kind = ORV::Emulation::ControlFault::Kind::Disconnect;
    ASSERT_TRUE(ORV::Emulation::armEmulatedFault(desk.emulated(), fault));
    try {
        vexa::host::applyAssignments(desk.session(), desk.device(), {{"/input/xlr1/gain", "40"}});
        FAIL() << "accepted";
    } catch (const vexa::host::Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::DeviceFailure) << e.what();
    }
}

} // namespace
