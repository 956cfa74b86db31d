/*
 * Runs the vexactl command line in-process against emulated Vexa devices and checks what it
 * prints, its exit codes and what reaches each device. Each test's fixture installs its own
 * emulated bus and plugs devices in. Every device is wrapped in a RecordingDevice, which passes
 * all requests through to the emulated device and counts the host's writes. Device state lasts
 * across several runInProcess calls within one test, so a test can set or load with one call and
 * read back with another. The tests rely on a device's index in the tool following the order in
 * which it was plugged.
 */
#include "tools/vexactl/VexactlRun.h"

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

using nlohmann::json;
using ::testing::HasSubstr;
using namespace ORV::Emulation;

namespace {

// An emulated device that counts what the host writes to it: every OUT request of the
// class or vendor kind with a data stage (the messages, in every framing).
class RecordingDevice : public EmulatedUsbDevice {
public:
    // The wrapped device answers every descriptor and control request; this class only observes
    // control transfers on their way through.
    explicit RecordingDevice(std::shared_ptr<EmulatedUsbDevice> inner) : inner_(std::move(inner)) {}

    std::vector<uint8_t> deviceDescriptor() const override { return inner_->deviceDescriptor(); }
    std::vector<uint8_t> configurationDescriptor() const override {
        return inner_->configurationDescriptor();
    }
    std::optional<std::u16string> stringDescriptor(uint8_t index,
                                                   uint16_t languageId) const override {
        return inner_->stringDescriptor(index, languageId);
    }
    std::vector<uint16_t> languages() const override { return inner_->languages(); }
    UsbSpeed speed() const override { return inner_->speed(); }
    uint32_t locationId() const override { return inner_->locationId(); }
    // The count is taken before forwarding, so a write is counted even if the inner device then
    // rejects it.
    ControlReply control(const SetupPacket& setup, std::span<const uint8_t> out) override {
        // The type bits of bmRequestType (mask 0x60) are zero for standard USB requests, so only
        // class and vendor requests are counted. Only host-to-device requests with a data stage
        // are counted, so GET-style reads and zero-length commands never add to the count.
        if (!setup.isIn() && (setup.bmRequestType & 0x60) != 0 && setup.wLength > 0) {
            ++writes_;
        }
        return inner_->control(setup, out);
    }

    // Tests read this as a total, or as a difference around one run, to tell how many messages a
    // command sent.
    int writes() const { return writes_.load(); }

private:
    std::shared_ptr<EmulatedUsbDevice> inner_;
    // Atomic, so the test thread can read the count at any point between runs.
    std::atomic<int> writes_{0};
};

// Emulated devices on a bus this test owns, so that they keep their state from one run of
// the tool to the next, and the test sees what reached them.
class EmulatedDesk : public ::testing::Test {
protected:
    // A fresh bus for each test, so no device or state carries over from one test to the next.
    void SetUp() override { bus_ = EmulatedBus::install(); }
    // Devices are unplugged while the bus is still installed, then the bus itself is removed.
    void TearDown() override {
        bus_->unplugAll();
        EmulatedBus::uninstall();
    }

    // Gives each device a location of its own and plugs it in. Devices are numbered in the order
    // they are plugged.
    std::shared_ptr<RecordingDevice> plug(const std::string& model,
                                          std::optional<ORV::OrvaneDeviceVersionPair> version) {
        // Bus 1, fifteen ports on each of its hubs: every device a location of its own.
        const uint32_t hub = 1 + ports_ / 15;
        // Worked example: the first device (ports_ 0) gets hub 1, port 1, so location 0x01110000.
        // The sixteenth (ports_ 15) gets hub 2, port 1.
        const uint32_t port = 1 + ports_ % 15;
        ++ports_;
        const uint32_t location = 0x01000000u | hub << 20 | port << 16;
        auto device =
            std::make_shared<RecordingDevice>(makeEmulatedVexaDevice(model, version, location));
        // Bus ids are kept in plug order; the meters test takes the first plugged device from the
        // front of this list.
        ids_.push_back(bus_->plug(device));
        return device;
    }

    // Installed in SetUp. It is the only bus the tool sees during a test.
    std::shared_ptr<EmulatedBus> bus_;
    std::vector<EmulatedBus::DeviceId> ids_;
    // How many devices have been plugged so far; it decides the hub and port of the next one.
    uint32_t ports_ = 0;
};

// The process id in the name keeps paths apart when test binaries share one temporary directory.
std::string temporaryPath(const char* name) {
    return ::testing::TempDir() + "/vexactl-" + std::to_string(getpid()) + "-" + name;
}

// Reads the whole file as text. A file that cannot be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(EmulatedDesk, ASetWithOneBadPairWritesNothingAndAGoodOneWritesOnce) {
    const auto device = plug("VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3});
    // The last pair is rejected (0x10 is not accepted for mute). The whole set must fail before
    // anything is written, so the two valid pairs before it are not applied either.
    auto run = runInProcess({"set", "0", "/input/xlr1/gain=24", "/output/headphone1/volume=-10",
                             "/input/xlr1/mute=0x10"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(device->writes(), 0);
    // The gain still reads as its starting 0 dB, which confirms that no partial write happened.
    EXPECT_EQ(runInProcess({"get", "0", "/input/xlr1/gain"}).out, "/input/xlr1/gain  0 dB\n");

    // Two fields of one message and one of another: one write per message.
    run = runInProcess({"set", "0", "/input/xlr1/gain=24", "/input/xlr1/mute=on",
                        "/output/headphone1/volume=-10"});
    // writes() has not been reset since the failed set, so 2 means this set alone sent exactly two
    // messages.
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(device->writes(), 2);
    run = runInProcess(
        {"get", "0", "/input/xlr1/gain", "/input/xlr1/mute", "/output/headphone1/volume"});
    EXPECT_EQ(run.out, "/input/xlr1/gain           24 dB\n"
                       "/input/xlr1/mute           true\n"
                       "/output/headphone1/volume  -10.0 dB\n");
}

TEST_F(EmulatedDesk, AProfileGoesBackOntoAnotherApiVersionWithWhatDoesNotFitReported) {
    plug("VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3});
    // The same model on an older API, as device 1, is the target the profile is loaded onto.
    const auto older = plug("VexaDelta2", ORV::OrvaneDeviceVersionPair{1, 9});
    ASSERT_EQ(runInProcess({"set", "0", "/input/xlr1/gain=42", "/routing/mixer/crossfade=25",
                            "/routing/mixer_inputs/source_select=POSTDSP",
                            "/input/xlr1/limiter_mode=HARDCLIP"})
                  .exitCode,
              0);
    const auto path = temporaryPath("profile.json");
    // The profile is saved from device 0, which runs API 2.3.
    auto run = runInProcess({"save", "0", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto profile = json::parse(slurp(path));
    EXPECT_EQ(profile["format"], "vexa-profile");
    EXPECT_EQ(profile["model"], "VexaDelta2");
    EXPECT_EQ(profile["api"], "2.3");
    EXPECT_TRUE(profile.contains("firmware"));
    EXPECT_TRUE(profile.contains("saved"));
    EXPECT_EQ(profile["settings"]["/input/xlr1/gain"], 42);
    EXPECT_EQ(profile["settings"]["/routing/mixer_inputs/source_select"], "POSTDSP");
    // Status values and trigger keys are left out of a profile: only settings go into it.
    EXPECT_FALSE(profile["settings"].contains("/status/sample_rate_hz")); // not a setting
    EXPECT_FALSE(profile["settings"].contains("/trigger/event"));

    // A dry run shows the difference and writes nothing.
    run = runInProcess({"--json", "load", "1", path, "--dry-run"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(older->writes(), 0);
    const auto plan = json::parse(run.out);
    std::set<std::string> differing;
    for (const auto& change : plan["differences"]) {
        differing.insert(change["key"].get<std::string>());
    }
    EXPECT_TRUE(differing.count("/input/xlr1/gain"));
    std::set<std::string> skipped;
    for (const auto& entry : plan["skipped"]) {
        skipped.insert(entry["key"].get<std::string>());
    }
    EXPECT_TRUE(skipped.count("/input/xlr1/limiter_mode")); // newer than API 1.9

    run = runInProcess({"load", "1", path});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Without --json the tool reports the API the profile was saved on, each change as old -> new,
    // and each key the older API lacks.
    EXPECT_THAT(run.out, HasSubstr("saved on API 2.3; "));
    EXPECT_THAT(run.out, HasSubstr("/input/xlr1/gain: 0 dB -> 42 dB"));
    EXPECT_THAT(run.out, HasSubstr("/input/xlr1/limiter_mode: no such setting in API 1.9"));
    run = runInProcess({"get", "1", "/input/xlr1/gain", "/routing/mixer/crossfade",
                        "/routing/mixer_inputs/source_select"});
    // Columns are padded to the longest key. An enumerated value also shows its number in
    // brackets.
    EXPECT_EQ(run.out, "/input/xlr1/gain                     42 dB\n"
                       "/routing/mixer/crossfade             25.0%\n"
                       "/routing/mixer_inputs/source_select  POSTDSP (1)\n");

    // Loaded again, nothing is left to change.
    run = runInProcess({"load", "1", path, "--dry-run"});
    // A second load finds every value equal to the profile, so there is nothing left to change.
    EXPECT_THAT(run.out, HasSubstr("the device already holds every setting of the profile"));
    std::remove(path.c_str());
}

TEST_F(EmulatedDesk, ProfilesThatDoNotFitAreRefusedBeforeAnythingIsWritten) {
    const auto device = plug("VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3});
    // This device, of another model, is the one whose profile is saved.
    plug("VexaBeta2", std::nullopt);
    const auto path = temporaryPath("beta2.json");
    ASSERT_EQ(runInProcess({"save", "1", path}).exitCode, 0);
    struct Case {
        std::string content; // empty: the saved profile of the other model
        std::string code;
        std::string message;
    };
    // In each case the file is checked before the device is touched. 1e400 overflows a double, so
    // the parser rejects the whole file as not JSON.
    const std::vector<Case> cases{
        {"", "profile-mismatch", "is a profile of a VexaBeta2"},
        {"{\"format\": \"vexa-profile\"", "file-error", "not JSON"},
        {R"({"format": "vexa-profile", "formatVersion": 1, "model": "VexaDelta2",
             "settings": {"/output/headphone1/volume": 1e400}})",
         "file-error", "not JSON"},
        {"[]", "file-error", "not a JSON object"},
        {R"({"format": "other", "formatVersion": 1, "model": "VexaDelta2", "settings": {}})",
         "file-error", "\"format\" is not \"vexa-profile\""},
        {R"({"format": "vexa-profile", "formatVersion": 2, "model": "VexaDelta2", "settings": {}})",
         "file-error", "format version 2"},
        {R"({"format": "vexa-profile", "formatVersion": 1, "model": "VexaDelta2"})", "file-error",
         "\"settings\" is missing"},
    };
    for (const auto& c : cases) {
        // Every written case reuses one scratch file, overwritten each time.
        const auto file = c.content.empty() ? path : temporaryPath("broken.json");
        if (!c.content.empty()) {
            std::ofstream(file) << c.content;
        }
        const auto run = runInProcess({"--json", "load", "0", file});
        EXPECT_EQ(run.exitCode, 1) << c.message;
        // With --json, errors go to standard error as a JSON object with a stable code and a
        // message.
        const auto error = json::parse(run.err);
        EXPECT_EQ(error["code"], c.code);
        EXPECT_THAT(error["error"].get<std::string>(), HasSubstr(c.message));
    }
    // Checked once after all the cases: none of the refused loads may have written to device 0.
    EXPECT_EQ(device->writes(), 0);
    // A file that does not exist reports the system's error text.
    const auto run = runInProcess({"load", "0", temporaryPath("missing.json")});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("No such file or directory"));
    std::remove(path.c_str());
    std::remove(temporaryPath("broken.json").c_str());
}

// A load ends with the verdict of what fits: exit 2 (nothing to do) with the skipped keys
// when nothing of the profile fits the device, on a dry run too; 1 for another model's
// profile; 0 when something fits. Nothing reaches the device unless something fits.
TEST_F(EmulatedDesk, ALoadOfWhichNothingFitsIsNothingToDo) {
    const auto device = plug("VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3});
    struct Case {
        const char* name;
        const char* model;
        json settings;
        std::vector<std::string> options;
        int exitCode;
        const char* code; // of the JSON error; empty: none
        const char* says; // in the error (or, without one, standard output)
        int writes;
    };
    // The cases share one device, so each one's writes are measured as a difference from before
    // its run.
    const std::vector<Case> cases{
        {"unknown keys",
         "VexaDelta2",
         {{"/no/such", 1}, {"/input/xlr9/gain", 3}},
         {},
         2,
         "nothing-to-do",
         "nothing of the profile fits this device: 2 setting(s) skipped",
         0},
        {"values that do not fit, dry run",
         "VexaDelta2",
         {{"/input/xlr1/gain", 500}},
         {"--dry-run"},
         2,
         "nothing-to-do",
         "1 setting(s) skipped",
         0},
        {"no settings",
         "VexaDelta2",
         json::object(),
         {},
         2,
         "nothing-to-do",
         "the profile holds no settings",
         0},
        {"another model",
         "VexaBeta2",
         {{"/no/such", 1}},
         {},
         1,
         "profile-mismatch",
         "is a profile of a VexaBeta2",
         0},
        {"one of two fits",
         "VexaDelta2",
         {{"/no/such", 1}, {"/input/xlr1/gain", 30}},
         {},
         0,
         "",
         "\"key\":\"/input/xlr1/gain\"",
         1},
    };
    const auto path = temporaryPath("verdict.json");
    for (const auto& c : cases) {
        // The profile is rebuilt for each case with only the model and settings changing. The file
        // is closed at the end of this statement, before the tool reads it.
        std::ofstream(path) << json{
            {"format", "vexa-profile"},
            {"formatVersion", 1},
            {"model", c.model},
            {"settings",
             c.settings}}.dump();
        const int writesBefore = device->writes();
        std::vector<std::string> args{"--json", "load", "0", path};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto run = runInProcess(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name << ": " << run.err;
        EXPECT_EQ(device->writes() - writesBefore, c.writes) << c.name;
        // Only the success case has no error code: standard error must stay empty and the plan is
        // found on standard output.
        if (*c.code == '\0') {
            EXPECT_TRUE(run.err.empty()) << c.name << ": " << run.err;
            EXPECT_THAT(run.out, HasSubstr(c.says)) << c.name;
            continue;
        }
        const auto error = json::parse(run.err);
        EXPECT_EQ(error["code"], c.code) << c.name;
        EXPECT_EQ(error["exit"], c.exitCode) << c.name;
        EXPECT_THAT(error["error"].get<std::string>(), HasSubstr(c.says)) << c.name;
        // The plan is printed before the nothing-to-do error, and the error lists as many skipped
        // keys as the profile holds settings. For the no-settings case that is zero.
        if (c.exitCode == 2) {
            // The plan went out first, and the error names every skipped key.
            EXPECT_EQ(json::parse(run.out)["nothingToDo"], true) << c.name;
            EXPECT_EQ(error["skipped"].size(), c.settings.size()) << c.name;
        }
    }

    // For people: what was skipped and why, then the verdict.
    std::ofstream(path) << json{
        {"format", "vexa-profile"},
        {"formatVersion", 1},
        {"model", "VexaDelta2"},
        {"settings",
         {{"/no/such", 1}}}}.dump();
    const auto run = runInProcess({"load", "0", path});
    EXPECT_EQ(run.exitCode, 2);
    // Without --json, standard output lists each skipped key with its reason. The verdict goes to
    // standard error, prefixed with the tool's name.
    EXPECT_EQ(run.out, "1 setting(s) of the profile do not fit this device and are left alone:\n"
                       "  /no/such: no such setting in API 2.3\n");
    EXPECT_EQ(run.err, "vexactl: nothing of the profile fits this device: 1 setting(s) skipped, "
                       "none applied\n");
    std::remove(path.c_str());
}

TEST_F(EmulatedDesk, MetersEndWithAnErrorWhenTheDeviceGoesAway) {
    plug("VexaDelta2", ORV::OrvaneDeviceVersionPair{2, 3});
    // The device drops off the bus at transfer 30, partway through a meters run that has no
    // --count and would otherwise keep going.
    ASSERT_TRUE(bus_->disconnectAtTransfer(ids_.front(), 30));
    const auto run = runInProcess({"meters", "0", "--interval", "50"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("cannot read /level"));
    // The frames before the removal were printed whole.
    std::istringstream lines(run.out);
    std::string line;
    // A frame in progress when the device went away must not be left half-printed. Every line on
    // standard output has to be complete JSON.
    while (std::getline(lines, line)) {
        EXPECT_TRUE(json::accept(line)) << line;
    }
}

TEST_F(EmulatedDesk, MetersAreFoundWhereAModelKeepsThem) {
    plug("VexaDelta", ORV::OrvaneDeviceVersionPair{1, 2}); // no /level message
    plug("VexaAlpha", std::nullopt);                       // no meters at all
    auto run = runInProcess({"meters", "0", "--count", "1"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The model lacks the /level message, so its levels come from a status value instead.
    const auto levels = json::parse(run.out)["levels"];
    EXPECT_TRUE(levels.contains("/status/gr_value_db"));

    run = runInProcess({"meters", "1", "--count", "1"});
    // Exit 3 is what a device without meters gets here, with a message saying so.
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_THAT(run.err, HasSubstr("has no level meters"));
}

// Demo devices start as a fresh device would: every value inside its limits, every
// enumerated value one of its entries.
TEST_F(EmulatedDesk, EmulatedDevicesStartWithValidValues) {
    // One entry per plugged device, in plug order, so names[i] is the label of tool index i.
    std::vector<std::string> names;
    for (const auto& model : emulatedVexaModels()) {
        for (const auto& version : emulatedVexaVersions(model)) {
            plug(model, version);
            names.push_back(model + "@" + std::to_string(version.major) + "." +
                            std::to_string(version.minor));
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const auto run = runInProcess({"--json", "show", std::to_string(i)});
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto shown = json::parse(run.out);
        for (const auto& param : shown["parameters"]) {
            // Parameters that cannot be read carry no value, so they are skipped.
            if (!param["readable"].get<bool>()) {
                continue;
            }
            if (param.contains("enum")) {
                // The enum field must never be the "!INVALID!" marker, which would mean the stored
                // value is none of the enum's entries.
                EXPECT_NE(param["enum"], "!INVALID!") << param["key"];
            } else if (param.contains("limits") && param["value"].is_number()) {
                EXPECT_GE(param["value"].get<double>(), param["limits"]["min"].get<double>())
                    << param["key"];
                EXPECT_LE(param["value"].get<double>(), param["limits"]["max"].get<double>())
                    << param["key"];
            }
        }
    }

    // The meters read inside their range (that they move is the device memory's own test).
    const auto delta2 = std::find(names.begin(), names.end(), "VexaDelta2@2.3") - names.begin();
    const auto run = runInProcess({"meters", std::to_string(delta2), "--count", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto frame = json::parse(line);
        // Each frame is one JSON line. The first hardware input level must lie above -60 and at
        // most 0.
        const double level = frame["levels"]["/level/hw_input/level/0"].get<double>();
        EXPECT_GT(level, -60.0);
        EXPECT_LE(level, 0.0);
    }
}

} // namespace
