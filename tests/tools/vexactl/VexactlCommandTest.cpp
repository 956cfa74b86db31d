#include "tools/vexactl/VexactlRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The same device seen two ways: simulated (memory only) and emulated (the whole USB path
// down to an emulated device on the in-process bus).
struct DeviceUnderTest {
    const char* name;
    std::vector<std::string> source;
    std::string selector;
};

std::vector<std::string> with(const DeviceUnderTest& device, std::vector<std::string> args) {
    auto all = device.source;
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

class DeviceCommands : public ::testing::TestWithParam<DeviceUnderTest> {};

TEST_P(DeviceCommands, SetReportsWhatTheDeviceReadsBack) {
    const auto& device = GetParam();
    struct Case {
        std::string key;
        std::string text;
        std::string printed;
    };
    const std::vector<Case> cases{
        // A float is rounded to the field's step before it is sent.
        {"/routing/mixer/crossfade", "12.3", "/routing/mixer/crossfade: 12.5f"},
        {"/input/xlr1/gain", "0x20", "/input/xlr1/gain: 32"},
        {"/output/headphone1/mute", "true", "/output/headphone1/mute: true"},
        // Enumeration names are accepted for enumerated fields.
        {"/routing/mixer_inputs/source_select", "postvst",
         "/routing/mixer_inputs/source_select: 2u (POSTVST)"},
    };
    for (const auto& c : cases) {
        const auto run = runInProcess(with(device, {"set", device.selector, c.key, c.text}));
        EXPECT_EQ(run.exitCode, 0) << c.key << ": " << run.err;
        EXPECT_EQ(run.out, c.printed + "\n") << c.key;
    }
}

TEST_P(DeviceCommands, GetAndShowPrintTheSessionForms) {
    const auto& device = GetParam();
    auto run = runInProcess(with(device, {"get", device.selector, "/version/api/minor"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "/version/api/minor: 3u\n");

    run = runInProcess(with(device, {"--json", "get", device.selector, "/input/xlr1/gain"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto param = json::parse(run.out);
    EXPECT_EQ(param["type"], "int");
    EXPECT_EQ(param["limits"]["min"], 0);
    EXPECT_EQ(param["limits"]["max"], 80);
    EXPECT_EQ(param["description"], "XLR1 input gain in dB");

    run = runInProcess(with(device, {"show", device.selector, "/output"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("/output/headphone1/volume "));
    EXPECT_THAT(run.out, Not(HasSubstr("/input")));

    run = runInProcess(with(device, {"show", device.selector, "/routing/mixer/", "--details"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out,
                HasSubstr("| float [ 0.0f, 100.0f, 0.5f ] | Mixer input Mixer crossfade in %"));
    EXPECT_THAT(run.out, HasSubstr("ENUM: ven_mix_mode_e"));

    run = runInProcess(
        with(device, {"show", device.selector, "/output/headphone1/m", "--descriptions"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "Headphone output mute\n");
}

TEST_P(DeviceCommands, BadInputIsRefusedWithAClearMessage) {
    const auto& device = GetParam();
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"get", device.selector, "/input/nope"},
         "unknown parameter \"/input/nope\": Key not found"},
        {{"get", device.selector, "input"}, "unknown parameter \"input\": Message not found"},
        {{"set", device.selector, "/input/xlr1/gain", "81"},
         "Key: /input/xlr1/gain range [0,80] overflow"},
        {{"set", device.selector, "/input/xlr1/gain", "loud"},
         "\"loud\" is not a int value for /input/xlr1/gain"},
        {{"set", device.selector, "/status/sample_rate_hz", "48000"},
         "/status/sample_rate_hz is read-only"},
        {{"get", device.selector, "/trigger/event"}, "write-only"},
        {{"show", device.selector, "/nothing"}, "no parameter begins with \"/nothing\""},
        {{"get", "NO-SUCH-SERIAL", "/input/xlr1/gain"},
         "no device with serial number \"NO-SUCH-SERIAL\""},
        {{"get", "999", "/input/xlr1/gain"}, "no device at index 999"},
    };
    for (const auto& c : cases) {
        const auto run = runInProcess(with(device, c.args));
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.out, "") << c.message;
    }
}

TEST_P(DeviceCommands, MetersPrintOneFramePerTick) {
    const auto& device = GetParam();
    auto run =
        runInProcess(with(device, {"meters", device.selector, "--count", "2", "--interval", "0"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("/level/hw_input/level/0"));
    // A fresh device memory reads 0 dB, the top of the -60..0 dB range: a full bar.
    EXPECT_THAT(run.out,
                ::testing::ContainsRegex("/level/hw_input/level/0 +\\[#{40}\\] +-?0\\.0f\n"));
    // Not a terminal: frames follow each other, separated by a blank line.
    EXPECT_THAT(run.out, HasSubstr("\n\n/level/hw_input/level/0"));

    run = runInProcess(
        with(device, {"--json", "meters", device.selector, "--count", "3", "--interval", "0"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    int frames = 0;
    while (std::getline(lines, line)) {
        const auto frame = json::parse(line);
        EXPECT_EQ(frame["frame"], frames);
        EXPECT_EQ(frame["levels"].size(), 21u);
        ++frames;
    }
    EXPECT_EQ(frames, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceCommands,
    ::testing::Values(DeviceUnderTest{"simulated", {"--simulated"}, "DUM_DEL_v2.3"},
                      // Index 0: the only device on the emulated bus.
                      DeviceUnderTest{"emulated", {"--emulate", "VexaDelta2@2.3"}, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListCommand, ListsSimulatedAndEmulatedDevicesOnce) {
    const auto run = runInProcess(
        {"--emulate", "VexaDelta2@2.3", "--emulate", "VexaBeta2", "--simulated", "list", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto devices = json::parse(run.out)["devices"];
    ASSERT_GE(devices.size(), 3u);

    EXPECT_EQ(devices[0]["model"], "VexaDelta2");
    EXPECT_EQ(devices[0]["api"], "2.3");
    EXPECT_EQ(devices[0]["mode"], "APP");
    EXPECT_EQ(devices[0]["simulated"], false);
    EXPECT_EQ(devices[1]["model"], "VexaBeta2");

    std::set<std::string> serials;
    bool sawSimulatedDelta2 = false;
    for (size_t i = 0; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i]["index"], i);
        EXPECT_TRUE(serials.insert(devices[i]["serial"].get<std::string>()).second)
            << "listed twice: " << devices[i]["serial"];
        if (devices[i]["serial"] == "DUM_DEL_v2.3") {
            sawSimulatedDelta2 = true;
            EXPECT_EQ(devices[i]["model"], "VexaDelta2");
            EXPECT_EQ(devices[i]["api"], "2.3");
            EXPECT_EQ(devices[i]["simulated"], true);
        }
    }
    EXPECT_TRUE(sawSimulatedDelta2);
}

TEST(ListCommand, TextTableNamesModelModeAndVersions) {
    const auto run = runInProcess({"--emulate", "VexaDelta2@2.3", "list"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("MODEL"));
    EXPECT_THAT(run.out, ::testing::ContainsRegex(
                             "0  VexaDelta2 +[^ ]+ +[0-9a-f]{4}:[0-9a-f]{4} +APP +2\\.3 "));
}

TEST(CommandLineErrors, UsageAndEmulationErrorsExitWithTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases{
        {{}, "no command given"},
        {{"--json"}, "no command given"},
        {{"frobnicate"}, "not expected: frobnicate"},
        {{"get", "0"}, "KEY is required"},
        {{"--emulate", "VexaNope", "list"}, "--emulate VexaNope"},
        {{"--emulate", "VexaDelta2@2", "list"}, "MAJOR.MINOR"},
        {{"--emulate", "VexaDelta2@9.9", "list"}, "--emulate VexaDelta2@9.9"},
    };
    for (const auto& c : cases) {
        const auto run = runInProcess(c.args);
        EXPECT_EQ(run.exitCode, 2) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

TEST(CommandLineErrors, JsonErrorsAreJsonObjects) {
    const auto run = runInProcess({"--simulated", "--json", "get", "DUM_DEL_v2.3", "/nope"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    const auto error = json::parse(run.err);
    EXPECT_THAT(error["error"].get<std::string>(), HasSubstr("unknown parameter \"/nope\""));
}

} // namespace
