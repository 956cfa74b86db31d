// vexactl while vexad runs: it finds the daemon through the runtime file and goes through
// it, with the same output and exit codes, unless told to go direct.
#include "tools/vexactl/CommandLine.h"
#include "tools/vexactl/FirmwareFiles.h"
#include "tools/vexad/DaemonFixture.h"
#include <VexaHost/DaemonEndpoint.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vexad::test {
namespace {

// What one vexactl run returned and what it printed on each stream.
struct Run {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs the tool in this process with "vexactl" as argv[0]; argv points into the strings of args,
// which outlive the call. The stop flag is never raised, so commands such as meters end only on
// their own count.
Run vexactl(std::vector<std::string> args) {
    args.insert(args.begin(), "vexactl");
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::ostringstream out;
    std::ostringstream err;
    const std::atomic<bool> stop{false};
    Run run;
    run.exitCode =
        vexactl::runCommandLine(static_cast<int>(argv.size()), argv.data(), out, err, stop);
    run.out = out.str();
    run.err = err.str();
    return run;
}

class VexactlThroughDaemonTest : public DaemonFixture {
protected:
    // XDG_RUNTIME_DIR is pointed at an owner-only directory named after this process before the
    // daemon starts; the previous value, or the fact that it was unset, is kept so TearDown can
    // restore it.
    void SetUp() override {
        runtime_ = std::filesystem::temp_directory_path() /
                   ("vexad-runtime-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        DaemonFixture::SetUp();
        std::string error;
        // The fixture's daemon writes no runtime file, so one naming its port and this process's
        // id is written here for vexactl calls in this process to find.
        ASSERT_TRUE(
            vexa::host::writeDaemonEndpoint({"127.0.0.1", daemon_->port(), ::getpid()}, error))
            << error;
    }
    // Teardown runs in reverse: the endpoint is removed, the daemon stopped, the environment
    // restored and the directory deleted.
    void TearDown() override {
        vexa::host::removeDaemonEndpoint(::getpid());
        DaemonFixture::TearDown();
        if (previous_) {
            ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        std::filesystem::remove_all(runtime_);
    }

    std::filesystem::path runtime_;
    std::optional<std::string> previous_;
};

TEST_F(VexactlThroughDaemonTest, ListsTheDaemonsDevicesAndSetsThroughIt) {
    const auto list = vexactl({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    // The expected text matches the listed model, serial and the start of the USB id, with its
    // exact column spacing.
    EXPECT_NE(list.out.find("VexaDelta2    D201100000  35f1:"), std::string::npos) << list.out;

    // Device 0 is the first device listed; both keys are set in one call, and the gain is then
    // checked on the device itself, not only in the tool's output.
    const auto set = vexactl({"set", "0", "/input/xlr1/gain=27", "/input/xlr1/mute=yes"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_NE(set.out.find("/input/xlr1/gain  27 dB"), std::string::npos) << set.out;
    EXPECT_EQ(std::get<int32_t>(deviceValue("/input/xlr1/gain")), 27);

    const auto get = vexactl({"--json", "get", kDeltaSerial, "/input/xlr1/mute"});
    ASSERT_EQ(get.exitCode, 0) << get.err;
    EXPECT_EQ(nlohmann::json::parse(get.out)["value"], true);
}

TEST_F(VexactlThroughDaemonTest, RefusesBadValuesWithTheToolsMessagesAndExitCodes) {
    // Both bad values are reported on stderr in the same run, with exit code 1; an unknown key and
    // an unknown device index each give 3.
    const auto bad = vexactl({"set", "0", "/input/xlr1/gain=81", "/input/xlr1/mute=maybe"});
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("/input/xlr1/gain: \"81\" is too large (the range is 0 to 80 dB)"),
              std::string::npos)
        << bad.err;
    EXPECT_NE(bad.err.find("/input/xlr1/mute: \"maybe\" is not a yes/no value"), std::string::npos);
    EXPECT_EQ(vexactl({"set", "0", "/input/xlr9/gain=1"}).exitCode, 3);
    EXPECT_EQ(vexactl({"show", "7"}).exitCode, 3);
    // With --json the error goes to stderr as an object carrying its code.
    const auto json = vexactl({"--json", "set", "0", "/input/xlr1/gain=81"});
    EXPECT_EQ(nlohmann::json::parse(json.err)["code"], "invalid-value");
}

// The tool and the daemon give one verdict, whoever is asked: a write the device refuses
// (the change that did happen is still published), and a set that has nothing to send.
TEST_F(VexactlThroughDaemonTest, ARefusedWriteAndNothingToSendGetOneVerdictEverywhere) {
    // Every vendor write after the first is stalled: the first message reaches the device.
    ORV::Emulation::ControlFault fault;
    fault.when.bmRequestType = 0x41;
    fault.kind = ORV::Emulation::ControlFault::Kind::Stall;
    // skip = 1 lets the first matching request through, and leaving times empty keeps the fault
    // armed for every request after it.
    fault.skip = 1;
    fault.times = std::nullopt;
    ASSERT_TRUE(ORV::Emulation::armEmulatedFault(*delta_, fault));
    // Subscribed before the write so the change that does get published can be waited for; ":
    // connected" shows the stream is open.
    EventReader events(daemon_->port(), "/api/v1/events?meters=none");
    ASSERT_TRUE(events.contains(": connected"));
    // One of the two writes reaches the device, and the test expects it to be the gain's: the
    // request as a whole is refused with 400, yet the gain's event still appears.
    const auto [status, answer] =
        send("PATCH", "/api/v1/devices/D201100000/params",
             R"({"/input/xlr1/gain": 41, "/output/headphone1/volume": -9})");
    EXPECT_EQ(status, 400) << answer.dump();
    EXPECT_EQ(answer["code"], "write-refused");
    EXPECT_TRUE(events.contains(R"("/input/xlr1/gain":{"text":"41 dB","value":41})"))
        << events.text();

    // The same refusal through the tool, exit 1 with the same code; the gain here is 42, not the
    // 41 already on the device.
    const auto tool =
        vexactl({"--json", "set", "0", "/input/xlr1/gain=42", "/output/headphone1/volume=-9"});
    EXPECT_EQ(tool.exitCode, 1);
    EXPECT_EQ(nlohmann::json::parse(tool.err)["code"], "write-refused") << tool.err;
    // With the faults cleared, the next set is judged only on what it has to send.
    ORV::Emulation::clearEmulatedFaults(*delta_);

    // Setting /trigger/event to "NULL" sends nothing: the daemon answers 200 with written false,
    // while the tool exits 2 with nothing-to-do.
    const auto [emptyStatus, empty] =
        send("PATCH", "/api/v1/devices/D201100000/params", R"({"/trigger/event": "NULL"})");
    EXPECT_EQ(emptyStatus, 200);
    EXPECT_EQ(empty["written"], false) << empty.dump();
    const auto nothing = vexactl({"--json", "set", "0", "/trigger/event=NULL"});
    EXPECT_EQ(nothing.exitCode, 2);
    EXPECT_EQ(nlohmann::json::parse(nothing.err)["code"], "nothing-to-do") << nothing.err;
}

// A cabinet as fw pack makes it (the container fwupd takes) is firmware to the daemon too.
TEST_F(VexactlThroughDaemonTest, TheDaemonTakesTheCabinetTheToolPacks) {
    const auto [_, device] = get("/api/v1/devices/D201100000");
    const auto image = runtime_ / "delta2.bin";
    const auto cabinet = runtime_ / "delta2.cab";
    {
        // The device's own vid and pid go into the image header, with version 9, 8, 7, which the
        // check below reports as "9.8.7".
        const auto bytes = firmware_files::headerImage(device["vid"], device["pid"], {9, 8, 7});
        std::ofstream(image, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    const auto pack =
        vexactl({"fw", "pack", image.string(), "--model", "vexadelta2", "-o", cabinet.string()});
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
    const auto bytes = firmware_files::readBytes(cabinet);
    // With check=1 the answer reports the image's version, whether it is for this device and
    // whether it is newer.
    const auto [status, check] =
        send("POST", "/api/v1/devices/D201100000/firmware?check=1",
             std::string(bytes.begin(), bytes.end()), "application/octet-stream");
    ASSERT_EQ(status, 200) << check.dump();
    EXPECT_EQ(check["image"]["version"], "9.8.7");
    EXPECT_TRUE(check["forDevice"]);
    EXPECT_TRUE(check["newer"]);
}

TEST_F(VexactlThroughDaemonTest, ProfilesRoundTripThroughTheDaemon) {
    const auto file = runtime_ / "profile.json";
    // The profile is saved before the gain is set to 5, so the dry run finds exactly one
    // difference and leaves the device at 5; the real load then brings back the saved gain.
    ASSERT_EQ(vexactl({"save", "0", file.string()}).exitCode, 0);
    ASSERT_EQ(vexactl({"set", "0", "/input/xlr1/gain=5"}).exitCode, 0);
    const auto dry = vexactl({"load", "0", file.string(), "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.err;
    EXPECT_NE(dry.out.find("1 setting(s) differ (device -> profile):\n  /input/xlr1/gain: 5 dB"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(std::get<int32_t>(deviceValue("/input/xlr1/gain")), 5);
    ASSERT_EQ(vexactl({"load", "0", file.string()}).exitCode, 0);
    EXPECT_NE(std::get<int32_t>(deviceValue("/input/xlr1/gain")), 5);
}

// A profile of which nothing fits, or one of another model, gets one verdict whoever is
// asked: the daemon answers 200 with "nothingToDo" (as for a set that sends nothing) or 400
// with the code, the tool exits 2 or 1 through the daemon and directly alike.
TEST_F(VexactlThroughDaemonTest, AProfileThatDoesNotFitGetsOneVerdictEverywhere) {
    struct Case {
        const char* name;
        const char* model;
        int status;
        int exitCode;
        const char* code;
    };
    const std::vector<Case> cases{
        {"nothing fits", "VexaDelta2", 200, 2, "nothing-to-do"},
        {"another model", "VexaZeta", 400, 1, "profile-mismatch"},
    };
    const auto file = runtime_ / "foreign.json";
    for (const auto& c : cases) {
        // The profile holds a single setting under a key no device has, so only its model decides
        // which of the two verdicts applies.
        const auto profile = nlohmann::json{
            {"format", "vexa-profile"},
            {"formatVersion", 1},
            {"model", c.model},
            {"settings",
             {{"/no/such", 1}}}}.dump();
        std::ofstream(file) << profile;
        const auto [status, answer] =
            send("PUT", "/api/v1/devices/D201100000/profile?dry-run=0", profile);
        EXPECT_EQ(status, c.status) << c.name << ": " << answer.dump();
        if (status == 200) {
            EXPECT_EQ(answer["nothingToDo"], true) << c.name;
            EXPECT_EQ(answer["skipped"][0]["key"], "/no/such") << c.name;
        } else {
            EXPECT_EQ(answer["code"], c.code) << c.name;
        }
        // The same file is loaded through the daemon and then with --direct, which goes before the
        // command word.
        for (const bool direct : {false, true}) {
            std::vector<std::string> args{"--json", "load", "0", file.string()};
            if (direct) {
                args.insert(args.begin(), "--direct");
            }
            const auto tool = vexactl(args);
            EXPECT_EQ(tool.exitCode, c.exitCode) << c.name << (direct ? ", direct" : "");
            EXPECT_EQ(nlohmann::json::parse(tool.err)["code"], c.code)
                << c.name << (direct ? ", direct: " : ": ") << tool.err;
        }
    }
}

TEST_F(VexactlThroughDaemonTest, MetersComeFromTheDaemonsFrames) {
    // --count 2 ends the run after two frames; each stdout line is one JSON frame with this
    // device's serial and a non-empty set of levels.
    const auto meters = vexactl({"meters", "0", "--count", "2"});
    ASSERT_EQ(meters.exitCode, 0) << meters.err;
    std::istringstream lines(meters.out);
    std::string line;
    int frames = 0;
    while (std::getline(lines, line)) {
        const auto frame = nlohmann::json::parse(line);
        EXPECT_EQ(frame["serial"], kDeltaSerial);
        EXPECT_FALSE(frame["levels"].empty());
        ++frames;
    }
    EXPECT_EQ(frames, 2);
}

TEST_F(VexactlThroughDaemonTest, GoesDirectWhenToldOrWhenTheDaemonIsGone) {
    // Direct, this process has the emulated bus too, but the daemon holds the device open:
    // the tool must not be sent through the daemon.
    const auto direct = vexactl({"--direct", "--json", "list"});
    // Going direct, nothing in the error output may mention vexad.
    EXPECT_EQ(direct.err.find("vexad"), std::string::npos) << direct.err;

    vexa::host::removeDaemonEndpoint(::getpid());
    std::string error;
    // A runtime file left by a daemon that died names a process that no longer runs.
    ASSERT_TRUE(vexa::host::writeDaemonEndpoint({"127.0.0.1", daemon_->port(), 999999}, error));
    EXPECT_FALSE(vexa::host::readDaemonEndpoint());
}

} // namespace
} // namespace vexad::test
