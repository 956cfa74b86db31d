/*
 * Runs vexactl in process through runInProcess and checks what people and scripts see. That covers
 * set, get and show formatting, the JSON forms with their types, error messages with stable codes
 * and exit codes, meter frames, the device list, usage errors, help, catalogue and version. The
 * DeviceCommands tests run twice, once against a simulated device and once against a device
 * emulated on the in-process bus, so both paths must print the same thing. The one test that
 * installs an EmulatedBus itself uninstalls it at its end.
 */
#include "tools/vexactl/VexactlRun.h"

#include <VexaAPI/VexaAPI.h>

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
    // Global options that create the device; they are put before every command.
    std::vector<std::string> source;
    // Picks the device: a serial number for the simulated one, an index for the emulated one.
    std::string selector;
};

// The source options go first so they precede the command name.
std::vector<std::string> with(const DeviceUnderTest& device, std::vector<std::string> args) {
    auto all = device.source;
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

void PrintTo(const DeviceUnderTest& device, std::ostream* os) {
    *os << device.name;
}

class DeviceCommands : public ::testing::TestWithParam<DeviceUnderTest> {};

TEST_P(DeviceCommands, SetPrintsWhatTheDeviceReadsBackAsPeopleReadIt) {
    const auto& device = GetParam();
    struct Case {
        std::vector<std::string> assignments;
        std::string printed;
    };
    // 12.3 goes to 12.5, the nearest multiple of crossfade's 0.5 step. 0x20 is read as hex 32, and
    // -0.0 prints without a sign. yes and postvst are matched case-insensitively, giving true and
    // POSTVST.
    const std::vector<Case> cases{
        // A float is rounded to the field's step before it is sent.
        {{"/routing/mixer/crossfade", "12.3"}, "/routing/mixer/crossfade  12.5%\n"},
        {{"/input/xlr1/gain", "0x20"}, "/input/xlr1/gain  32 dB\n"},
        {{"/output/headphone1/volume=-0.0"}, "/output/headphone1/volume  0.0 dB\n"},
        {{"/output/headphone1/mute", "yes"}, "/output/headphone1/mute  true\n"},
        {{"/routing/mixer_inputs/source_select", "postvst"},
         "/routing/mixer_inputs/source_select  POSTVST (2)\n"},
        // Several pairs: all written together, printed in the order given.
        {{"/input/xlr1/gain=24", "/input/xlr1/mute=on", "/routing/mixer/crossfade=50"},
         "/input/xlr1/gain          24 dB\n"
         "/input/xlr1/mute          true\n"
         "/routing/mixer/crossfade  50.0%\n"},
        {{"/trigger/event=reset_default"}, "/trigger/event  sent RESET_DEFAULT (1)\n"},
    };
    // Each case is a separate run. In the multi-pair case, values align at the longest key plus
    // two spaces: /routing/mixer/crossfade has 24 characters, so /input/xlr1/gain (16) is followed
    // by 10 spaces.
    for (const auto& c : cases) {
        auto args = with(device, {"set", device.selector});
        args.insert(args.end(), c.assignments.begin(), c.assignments.end());
        const auto run = runInProcess(args);
        EXPECT_EQ(run.exitCode, 0) << c.printed << run.err;
        EXPECT_EQ(run.out, c.printed);
    }
}

TEST_P(DeviceCommands, ShowAndGetPrintValuesAsPeopleReadThemAndJsonKeepsTypes) {
    const auto& device = GetParam();
    // A single key prints as the key, two spaces, then the value with its unit where it has one.
    auto run = runInProcess(with(device, {"get", device.selector, "/version/api/minor"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "/version/api/minor  3\n");

    // JSON keeps the value an integer and adds the type, unit, limits and description.
    run = runInProcess(with(device, {"--json", "get", device.selector, "/input/xlr1/gain"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto param = json::parse(run.out);
    EXPECT_TRUE(param["value"].is_number_integer());
    EXPECT_EQ(param["type"], "int");
    EXPECT_EQ(param["unit"], "dB");
    EXPECT_EQ(param["limits"]["min"], 0);
    EXPECT_EQ(param["limits"]["max"], 80);
    EXPECT_EQ(param["description"], "XLR1 input gain in dB");

    // A prefix takes whole path components: gain, not gain_lock.
    run = runInProcess(with(device, {"show", device.selector, "/input/xlr1/gain"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // MatchesRegex must match the whole output, so one gain line passes and any gain_lock line
    // would fail it.
    EXPECT_THAT(run.out, ::testing::MatchesRegex("/input/xlr1/gain  [0-9]+ dB\n"));

    run = runInProcess(with(device, {"show", device.selector, "/output/"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::ContainsRegex("/output/headphone1/volume +-?[0-9.]+ dB\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("/input")));
    // Numbers must not carry f or u suffixes from their C++ types.
    EXPECT_THAT(run.out, Not(::testing::ContainsRegex("[0-9]f\n|[0-9]u\n")));

    run = runInProcess(with(device, {"show", device.selector, "/routing/mixer", "--details"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // --details adds access, type, range with step and description, and enum fields list each name
    // with its number.
    EXPECT_THAT(run.out, ::testing::ContainsRegex(
                             "/routing/mixer/crossfade +[0-9.]+% +rw +float +0.0 to 100.0% in "
                             "steps of 0.5 +Mixer input Mixer crossfade in %\n"));
    EXPECT_THAT(run.out, HasSubstr("one of ADD_XLR (0), CROSSFADE_XLR_AND_SYSTEM (1)"));
    // /routing/mixer stops at a component boundary, so /routing/mixer_inputs is left out.
    EXPECT_THAT(run.out, Not(HasSubstr("/routing/mixer_inputs")));

    run = runInProcess(
        with(device, {"show", device.selector, "/output/headphone1/mute", "--descriptions"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // --descriptions replaces the value with the field's description.
    EXPECT_EQ(run.out, "/output/headphone1/mute  Headphone output mute\n");

    run = runInProcess(with(device, {"--json", "show", device.selector, "/input/xlr1"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::set<std::string> keys;
    const auto shown = json::parse(run.out);
    for (const auto& p : shown["parameters"]) {
        keys.insert(p["key"].get<std::string>());
    }
    // The JSON form follows the same component rule: gain_lock is under /input/xlr1 but xlr10 is
    // not.
    EXPECT_TRUE(keys.count("/input/xlr1/gain_lock"));
    EXPECT_FALSE(keys.count("/input/xlr10/gain"));
}

TEST_P(DeviceCommands, ErrorsSayWhatWasWrongWithAStableCodeAndExitCode) {
    const auto& device = GetParam();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string code;
        std::string message;
    };
    // Exit codes in these cases are 3 when a key or device is not found and 2 when nothing would
    // be sent. Bad values, read-only or write-only keys and usage errors give 1. Close
    // misspellings get a suggestion.
    const std::vector<Case> cases{
        {{"get", device.selector, "/input/xlr1/gian"},
         3,
         "key-not-found",
         "unknown key \"/input/xlr1/gian\" (did you mean /input/xlr1/gain"},
        {{"get", device.selector, "/input"}, 3, "key-not-found", "did you mean /input/xlr1/"},
        {{"show", device.selector, "/output/headphone1/m"},
         3,
         "key-not-found",
         "no key under \"/output/headphone1/m\""},
        {{"set", device.selector, "/input/xlr1/gain", "81"},
         1,
         "invalid-value",
         "/input/xlr1/gain: \"81\" is too large (the range is 0 to 80 dB)"},
        {{"set", device.selector, "/status/sample_rate_hz=48000"},
         1,
         "read-only",
         "/status/sample_rate_hz is read-only"},
        {{"set", device.selector, "/input/xlr1/gain"}, 1, "usage", "is not KEY=VALUE"},
        {{"set", device.selector, "/input/xlr1/gain=1", "/input/xlr1/gain=2"},
         1,
         "usage",
         "given more than once"},
        {{"set", device.selector, "/trigger/event=NULL"}, 2, "nothing-to-do", "nothing sent"},
        {{"get", device.selector, "/trigger/event"}, 1, "write-only", "write-only"},
        {{"get", "NO-SUCH-SERIAL", "/input/xlr1/gain"},
         3,
         "device-not-found",
         "no device with serial number \"NO-SUCH-SERIAL\""},
        {{"get", "999", "/input/xlr1/gain"}, 3, "device-not-found", "no device at index 999"},
    };
    // Each case runs twice. In plain text the message goes to stderr and stdout stays empty. With
    // --json, stderr is one JSON object holding the code, the exit code and the message.
    for (const auto& c : cases) {
        auto run = runInProcess(with(device, c.args));
        EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.out, "") << c.message;

        auto args = with(device, c.args);
        // --json goes in front of the source options, so global options are expected to be
        // accepted at that position too.
        args.insert(args.begin(), "--json");
        run = runInProcess(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
        const auto error = json::parse(run.err);
        EXPECT_EQ(error["code"], c.code);
        EXPECT_EQ(error["exit"], c.exitCode);
        EXPECT_THAT(error["error"].get<std::string>(), HasSubstr(c.message));
    }
}

TEST_P(DeviceCommands, OneBadPairReportsEveryProblemAndNothingIsSet) {
    const auto& device = GetParam();
    // Three pairs with two bad ones: both problems must be reported, and stdout stays empty.
    const auto run = runInProcess(with(device, {"set", device.selector, "/input/xlr1/gain=24",
                                                "/input/xlr1/mute=maybe", "/output/nope=1"}));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr("/input/xlr1/mute: \"maybe\""));
    EXPECT_THAT(run.err, HasSubstr("unknown key \"/output/nope\""));
}

// A write the device refuses while it still answers: exit 1 with the code the daemon
// answers too, and what was written before it stays written.
TEST(SetCommand, AWriteTheDeviceRefusesEndsWithWriteRefused) {
    // Installs the in-process bus itself and plugs one emulated VexaDelta2 into it, so selector
    // "0" finds it.
    auto bus = ORV::Emulation::EmulatedBus::install();
    const auto device = ORV::Emulation::makeEmulatedVexaDevice(
        "VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3}, 0x01100000);
    bus->plug(device);
    ORV::Emulation::ControlFault fault;
    fault.when.bmRequestType = 0x41;
    fault.kind = ORV::Emulation::ControlFault::Kind::Stall;
    // The fault stalls requests with bmRequestType 0x41 after letting one through. The test
    // expects the first write, gain 41, to stay on the device and the second to be refused.
    fault.skip = 1;
    ASSERT_TRUE(ORV::Emulation::armEmulatedFault(*device, fault));
    const auto run =
        runInProcess({"--json", "set", "0", "/input/xlr1/gain=41", "/output/headphone1/volume=-9"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.err)["code"], "write-refused") << run.err;
    const auto get = runInProcess({"--json", "get", "0", "/input/xlr1/gain"});
    EXPECT_EQ(json::parse(get.out)["value"], 41) << get.err;
    // Uninstalling keeps this device away from later runs in the same process.
    ORV::Emulation::EmulatedBus::uninstall();
}

TEST_P(DeviceCommands, MetersAreNdjsonFramesWithATimestampOffATerminal) {
    const auto& device = GetParam();
    // Three frames 50 ms apart; the output is not a terminal, so each frame is one JSON line.
    const auto run =
        runInProcess(with(device, {"meters", device.selector, "--count", "3", "--interval", "50"}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    int frames = 0;
    while (std::getline(lines, line)) {
        const auto frame = json::parse(line);
        EXPECT_EQ(frame["frame"], frames);
        // The timestamp is UTC in ISO 8601 form, ending in Z.
        EXPECT_THAT(frame["time"].get<std::string>(),
                    ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"));
        // 21 levels, each keyed by /level followed by the meter's key.
        EXPECT_EQ(frame["levels"].size(), 21u);
        EXPECT_TRUE(frame["levels"]["/level/hw_input/level/0"].is_number());
        ++frames;
    }
    EXPECT_EQ(frames, 3);
}

// The names become the test suffixes simulated and emulated.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceCommands,
    ::testing::Values(DeviceUnderTest{"simulated", {"--simulated"}, "DUM_DEL_v2.3"},
                      // Index 0: the only device on the emulated bus.
                      DeviceUnderTest{"emulated", {"--emulate", "VexaDelta2@2.3"}, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListCommand, ListsSimulatedAndEmulatedDevicesOnce) {
    // The two emulated devices take indexes 0 and 1 in the order given. The simulated ones follow
    // and may number more than one, which is why the size check is ASSERT_GE.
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
    // Each entry's index must equal its position and each serial must be unique, so no device is
    // listed twice.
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
    // A row reads index, model, serial, vendor:product in hex, mode and API version.
    EXPECT_THAT(run.out, ::testing::ContainsRegex(
                             "0  VexaDelta2 +[^ ]+ +[0-9a-f]{4}:[0-9a-f]{4} +APP +2\\.3 "));
}

TEST(CommandLineErrors, UsageErrorsNameTheProblemAndWhatWouldDo) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // Every usage error here exits 1. Near misses get a suggestion, and a bad version lists the
    // ones the model speaks.
    const std::vector<Case> cases{
        {{}, 1, "no command given: one of list, watch, show"},
        {{"--json"}, 1, "no command given"},
        {{"--emulate", "VexaDelta2@2.3", "lst"}, 1, "unknown command \"lst\" (did you mean list?)"},
        {{"frobnicate"}, 1, "unknown command \"frobnicate\""},
        {{"get", "0"}, 1, "KEY is required"},
        {{"help", "sett"}, 1, "no command \"sett\" (did you mean set?)"},
        {{"--emulate", "VexaNope", "list"},
         1,
         "unknown model \"VexaNope\"; the models are VexaZeta, VexaDelta2"},
        {{"--emulate", "VexaDelta2@2", "list"}, 1, "MAJOR.MINOR"},
        {{"--emulate", "VexaDelta2@9.9", "list"}, 1, "VexaDelta2 speaks 1.5, 1.6, 1.9"},
        {{"catalogue", "VexaNope"}, 1, "unknown model \"VexaNope\""},
        {{"catalogue", "VexaDelta2", "9.9"}, 1, "VexaDelta2 has no API version \"9.9\""},
    };
    for (const auto& c : cases) {
        const auto run = runInProcess(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
}

TEST(Help, EveryCommandListsTheGlobalOptionsAndExitCodes) {
    // The top-level help, a command's --help and both forms of the help command must exit 0 and
    // show the global options and the exit codes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"set", "--help"}, {"help", "meters"}, {"help"}}) {
        const auto run = runInProcess(args);
        EXPECT_EQ(run.exitCode, 0) << args.front();
        EXPECT_THAT(run.out, HasSubstr("--emulate MODEL[@MAJOR.MINOR]")) << args.front();
        EXPECT_THAT(run.out, HasSubstr("Exit codes: 0 success, 1 failure")) << args.front();
    }
    EXPECT_THAT(runInProcess({"help", "set"}).out, HasSubstr("KEY=VALUE"));
    // Completion's helper is not something to show people.
    EXPECT_THAT(runInProcess({"--help"}).out, Not(HasSubstr("complete")));
}

TEST(CatalogueCommand, ListsModelsAndDescribesAKeySpace) {
    auto run = runInProcess({"--json", "catalogue"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    bool sawDelta2 = false;
    const auto models = json::parse(run.out);
    for (const auto& model : models["models"]) {
        if (model["model"] == "VexaDelta2") {
            sawDelta2 = true;
            EXPECT_EQ(model["versions"].front(), "1.5");
            EXPECT_EQ(model["versions"].back(), "2.3");
        }
    }
    EXPECT_TRUE(sawDelta2);

    // Model names match case-insensitively: vexadelta2 is answered as VexaDelta2.
    run = runInProcess({"--json", "catalogue", "vexadelta2", "2.2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto space = json::parse(run.out);
    EXPECT_EQ(space["model"], "VexaDelta2");
    EXPECT_EQ(space["api"], "2.2");
    bool sawVolume = false;
    for (const auto& key : space["keys"]) {
        // A catalogue describes keys without reading a device, so no entry carries a value.
        EXPECT_FALSE(key.contains("value"));
        if (key["key"] == "/output/headphone1/volume") {
            sawVolume = true;
            EXPECT_EQ(key["unit"], "dB");
            EXPECT_EQ(key["limits"]["step"], 0.25);
            EXPECT_EQ(key["writable"], true);
        }
    }
    EXPECT_TRUE(sawVolume);

    // Without a version, the text form describes the newest, 2.3. The write-only trigger shows
    // access -w.
    run = runInProcess({"catalogue", "VexaDelta2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("VexaDelta2 API 2.3:"));
    EXPECT_THAT(run.out, ::testing::ContainsRegex(
                             "/trigger/event +-w +uint +one of NULL \\(0\\), RESET_DEFAULT"));
}

TEST(VersionCommand, ExplainsTheDependencyCheckInWords) {
    // The version command and --version must each print vexactl's version, the VexaAPI line and
    // the external DFU library line.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"version"}, {"--version"}}) {
        const auto run = runInProcess(args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_THAT(run.out, ::testing::StartsWith("vexactl "));
        EXPECT_THAT(run.out, HasSubstr("\nVexaAPI "));
        EXPECT_THAT(run.out, HasSubstr("external DFU library"));
    }
}

} // namespace
