// A fleet's way to update the family's devices: Debian's fwupdtool with the quirk file this
// project installs, on emulated devices of a umockdev testbed, with cabinets made by vexactl
// fw pack, installed one file at a time or rolled out from a directory remote. fwupd's
// quirks, configuration, state, cache and lock live in a private directory and the only
// remote is a local folder, so nothing reaches the network or the machine's own fwupd.
//
// fwupd waits 2.5 s after each device it updated for USB to settle; a quirk of the tests'
// own (AcquiesceDelay) shortens that on the emulated bus, which settles at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <VexaAPI/VexaAPI.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kFwupdtool = "/usr/bin/fwupdtool";

struct ProcessRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> bytesOf(const fs::path& path) {
    const auto text = slurp(path);
    return {text.begin(), text.end()};
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// An image with the family's image header naming vid:pid and the version.
std::vector<uint8_t> headerImage(uint16_t vid, uint16_t pid, ORV::OrvaneDeviceVersionTriple v,
                                 std::size_t size) {
    std::vector<uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = uint8_t(i * 13 + v.minor);
    }
    auto put = [&](std::size_t at, uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            b[at + i] = uint8_t(value >> (8 * i));
        }
    };
    put(2, 1, 2);
    put(4, 0xE1BEADDE, 4);
    const std::string marker = "QD#IMG#METADATA#";
    std::copy(marker.begin(), marker.end(), b.begin() + 8);
    put(32, pid, 2);
    put(34, vid, 2);
    put(40, v.major, 2);
    put(42, v.minor, 2);
    put(44, v.patch, 2);
    put(48, size - 4, 8);
    put(56, 0, 2);
    put(58, 4, 2);
    quendel::QDCrc32Sum sum;
    sum.AddBytes(b.data(), size - 4);
    put(size - 4, sum.GetSum(), 4);
    return b;
}

// fwupd shows bcdDevice in its "bcd" format: firmware 2.4.0 is 0x0240, shown "2.40".
std::string fwupdVersion(ORV::OrvaneDeviceVersionTriple v) {
    return fmt::format("{}.{}", v.major, v.minor * 10 + v.patch);
}

class FwupdFleetTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access(kFwupdtool, X_OK) != 0) {
            GTEST_SKIP() << "fwupd is not installed (no " << kFwupdtool
                         << "): apt-get install fwupd to run the fleet update tests";
        }
        char pattern[] = "/tmp/vexa-fwupd-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        for (const char* sub :
             {"quirks", "etc/fwupd/remotes.d", "var", "cache", "lock", "downloads", "images"}) {
            fs::create_directories(dir_ / sub);
        }
        fs::copy_file(VEXA_FWUPD_QUIRK, dir_ / "quirks" / "vexaapi.quirk");
        std::ofstream settle(dir_ / "quirks" / "settle-at-once.quirk");
        std::istringstream shipped(slurp(VEXA_FWUPD_QUIRK));
        for (std::string line; std::getline(shipped, line);) {
            if (line.starts_with("[")) {
                settle << line << "\nAcquiesceDelay = 50\n";
            }
        }
        std::ofstream(dir_ / "etc/fwupd/fwupd.conf") << "[fwupd]\n";
    }
    void TearDown() override {
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Runs `args` with fwupd's directories private; standard output and error are kept.
    ProcessRun run(const std::vector<std::string>& args) const {
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
        environment.push_back("FWUPD_DATADIR_QUIRKS=" + (dir_ / "quirks").string());
        environment.push_back("FWUPD_SYSCONFDIR=" + (dir_ / "etc").string());
        environment.push_back("FWUPD_LOCALSTATEDIR=" + (dir_ / "var").string());
        environment.push_back("FWUPD_CACHEDIR=" + (dir_ / "cache").string());
        environment.push_back("FWUPD_LOCKDIR=" + (dir_ / "lock").string());
        std::vector<char*> envp;
        for (auto& e : environment) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        std::vector<char*> argv;
        std::vector<std::string> copies = args;
        for (auto& a : copies) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);

        const auto outPath = dir_ / "out.txt";
        const auto errPath = dir_ / "err.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ProcessRun result;
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        posix_spawn_file_actions_destroy(&actions);
        result.out = slurp(outPath);
        result.err = slurp(errPath);
        return result;
    }

    // `script` (sh) under a testbed with `devices`; the images the devices received are
    // saved to downloads/SERIAL.bin.
    ProcessRun underTestbed(const std::vector<std::string>& devices,
                            const std::string& script) const {
        std::vector<std::string> args{VEXA_TESTBED_PATH, "--plain-nodes", "--save-downloads",
                                      (dir_ / "downloads").string()};
        for (const auto& device : devices) {
            args.push_back("--device");
            args.push_back(device);
        }
        args.insert(args.end(), {"--", "/bin/sh", "-c", script});
        return run(args);
    }

    // A cabinet made the way a vendor makes one, beside the firmware unless `cabinet` says.
    fs::path pack(const fs::path& firmware, const std::string& model, fs::path cabinet = {}) const {
        if (cabinet.empty()) {
            cabinet = fs::path(firmware).replace_extension(".cab");
        }
        const auto packed = run({VEXACTL_PATH, "fw", "pack", firmware.string(), "--model", model,
                                 "-o", cabinet.string()});
        EXPECT_EQ(packed.exitCode, 0) << packed.err;
        return cabinet;
    }

    static std::string fwupdtool(const std::string& arguments) {
        return fmt::format("{} --plugins dfu --no-reboot-check {}", kFwupdtool, arguments);
    }

    fs::path dir_;
};

// fwupd lists each model's device, with its firmware version in its "bcd" form.
TEST_F(FwupdFleetTest, GetDevicesListsEveryModelWithItsVersion) {
    const std::vector<std::string> models{"VexaZeta",  "VexaDelta2",  "VexaEpsilon2",
                                          "VexaBeta2", "VexaAlpha",   "VexaBeta",
                                          "VexaDelta", "VexaEpsilon", "VexaGamma"};
    std::vector<std::string> devices;
    std::map<std::string, std::string> expected;
    for (std::size_t i = 0; i < models.size(); ++i) {
        const ORV::OrvaneDeviceVersionTriple version{uint16_t(1 + i), uint16_t(i), 3};
        devices.push_back(
            fmt::format("{},fw={}.{}.{}", models[i], version.major, version.minor, version.patch));
        expected[models[i]] = fwupdVersion(version);
    }
    const auto listed = underTestbed(devices, fwupdtool("get-devices --json") + " > " +
                                                  (dir_ / "devices.json").string());
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::map<std::string, std::string> seen;
    const auto devicesJson = json::parse(slurp(dir_ / "devices.json"));
    for (const auto& device : devicesJson["Devices"]) {
        EXPECT_EQ(device["Plugin"], "dfu");
        EXPECT_EQ(device["VersionFormat"], "bcd");
        seen[device["Name"].get<std::string>()] = device["Version"].get<std::string>();
    }
    EXPECT_EQ(seen, expected);
}

// Cabinets install byte for byte: on a device in its application (tolerant manifestation,
// bus reset back) and on one left in DFU mode, both in one run; and on a first-generation
// device that restarts by itself, from a file made by Debian's dfu-suffix.
TEST_F(FwupdFleetTest, InstallUpdatesDevicesWithTheImageTheyWereSent) {
    const auto delta2Image = headerImage(0x35F1, 0x0120, {2, 4, 0}, 50'001);
    writeBytes(dir_ / "delta2.bin", delta2Image);
    const auto delta2Cabinet = pack(dir_ / "delta2.bin", "VexaDelta2");

    const auto alphaImage = headerImage(0x35F2, 0x0150, {1, 2, 3}, 20'000);
    writeBytes(dir_ / "alpha.dfu", alphaImage);
    // Without dfu-suffix the file stays an image-header file, which fw pack puts a suffix on.
    if (::access("/usr/bin/dfu-suffix", X_OK) == 0) {
        const auto command = fmt::format("/usr/bin/dfu-suffix -v 35f2 -p 0150 -d 0123 -a '{}'",
                                         (dir_ / "alpha.dfu").string());
        ASSERT_EQ(run({"/bin/sh", "-c", command + " >/dev/null 2>&1"}).exitCode, 0);
    }
    const auto alphaCabinet = pack(dir_ / "alpha.dfu", "VexaAlpha");

    const auto installed = underTestbed(
        {"VexaDelta2,serial=D2APP", "VexaDelta2,serial=D2DFU,mode=dfu", "VexaAlpha,serial=AL"},
        fwupdtool("install " + delta2Cabinet.string()) + " && " +
            fwupdtool("install " + alphaCabinet.string()) + " && " +
            fwupdtool("get-devices --json") + " > " + (dir_ / "devices.json").string() + " && " +
            VEXACTL_PATH + " --json list > " + (dir_ / "list.json").string());
    ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;

    EXPECT_EQ(bytesOf(dir_ / "downloads/D2APP.bin"), delta2Image);
    EXPECT_EQ(bytesOf(dir_ / "downloads/D2DFU.bin"), delta2Image);
    EXPECT_EQ(bytesOf(dir_ / "downloads/AL.bin"), alphaImage);

    std::map<std::string, std::string> fwupdSees;
    const auto devicesJson = json::parse(slurp(dir_ / "devices.json"));
    for (const auto& device : devicesJson["Devices"]) {
        fwupdSees[device["Serial"].get<std::string>()] = device["Version"].get<std::string>();
    }
    EXPECT_EQ(fwupdSees, (std::map<std::string, std::string>{
                             {"D2APP", "2.40"}, {"D2DFU", "2.40"}, {"AL", "1.23"}}));
    std::map<std::string, std::string> vexactlSees;
    const auto listJson = json::parse(slurp(dir_ / "list.json"));
    for (const auto& device : listJson["devices"]) {
        EXPECT_EQ(device["mode"], "APP");
        vexactlSees[device["serial"].get<std::string>()] = device["firmware"].get<std::string>();
    }
    EXPECT_EQ(vexactlSees, (std::map<std::string, std::string>{
                               {"D2APP", "2.4.0"}, {"D2DFU", "2.4.0"}, {"AL", "1.2.3"}}));
}

// A fleet's roll-out: cabinets of two models at two versions each in a folder that a remote
// file names (a "directory" remote, which fwupd reads itself: no signed metadata, nothing to
// fetch). get-updates offers the newer version to every device that has an older one, one
// left in DFU mode by an interrupted update included, and nothing to one that is current;
// one update run updates them all, byte for byte, with a first-generation model in both of
// its descriptor variants (not manifestation tolerant, and tolerant: one quirk file must suit
// both); then nothing is offered. fwupdtool update exits 0 even when a device failed, and a
// failure stops the other devices of the same release, so each device is judged by what it
// received and how it runs afterwards.
TEST_F(FwupdFleetTest, RolloutFromADirectoryRemoteUpdatesEveryOutdatedDevice) {
    struct Release {
        const char* model;
        uint16_t vid;
        uint16_t pid;
        ORV::OrvaneDeviceVersionTriple version;
        std::size_t size;
    };
    const Release delta2Old{"VexaDelta2", 0x35F1, 0x0120, {2, 3, 0}, 50'001};
    const Release delta2New{"VexaDelta2", 0x35F1, 0x0120, {2, 4, 0}, 50'001};
    const Release betaOld{"VexaBeta", 0x35F2, 0x0160, {1, 2, 0}, 20'000};
    const Release betaNew{"VexaBeta", 0x35F2, 0x0160, {1, 3, 0}, 20'000};
    const auto remote = dir_ / "remote";
    fs::create_directories(remote);
    auto imageOf = [](const Release& r) { return headerImage(r.vid, r.pid, r.version, r.size); };
    for (const Release* r : {&delta2Old, &delta2New, &betaOld, &betaNew}) {
        const auto name = fmt::format("{}-{}.{}.{}", r->model, r->version.major, r->version.minor,
                                      r->version.patch);
        writeBytes(dir_ / "images" / (name + ".bin"), imageOf(*r));
        pack(dir_ / "images" / (name + ".bin"), r->model, remote / (name + ".cab"));
    }
    std::ofstream(dir_ / "etc/fwupd/remotes.d/fleet.conf")
        << "[fwupd Remote]\nEnabled=true\nTitle=Fleet firmware\nMetadataURI=file://"
        << remote.string() << "\nApprovalRequired=false\n";

    struct Device {
        std::string serial;
        std::string options;
        const Release* has;
        const Release* offered; // null: current
    };
    const std::vector<Device> fleet{
        {"D2OLD", "", &delta2Old, &delta2New},
        {"D2CUR", "", &delta2New, nullptr},
        {"D2DFU", ",mode=dfu", &delta2Old, &delta2New}, // an interrupted update left it there
        {"BE0B", "", &betaOld, &betaNew},               // bmAttributes 0x0B, as the model
        {"BE0F", ",tolerant=yes", &betaOld, &betaNew},  // bmAttributes 0x0F
    };
    std::vector<std::string> specs;
    for (const auto& d : fleet) {
        const auto& v = d.has->version;
        specs.push_back(fmt::format("{},serial={},fw={}.{}.{},replug-delay=100{}", d.has->model,
                                    d.serial, v.major, v.minor, v.patch, d.options));
    }
    // Every step runs whatever the one before it did; STEP.out, STEP.err, STEP.rc keep it.
    std::string script;
    auto step = [&](const std::string& name, const std::string& command) {
        const auto at = (dir_ / name).string();
        script += fmt::format("{} > {}.out 2> {}.err; echo $? > {}.rc\n", command, at, at, at);
    };
    step("before", fwupdtool("get-updates --json"));
    step("update", fwupdtool("update"));
    step("after", fwupdtool("get-updates --json"));
    step("devices", fwupdtool("get-devices --json"));
    step("list", std::string(VEXACTL_PATH) + " --json list");
    const auto ran = underTestbed(specs, script);
    ASSERT_EQ(ran.exitCode, 0) << ran.err;
    auto exitCode = [&](const char* name) {
        return std::stoi(slurp(dir_ / (std::string(name) + ".rc")));
    };
    const auto updateLog = slurp(dir_ / "update.out") + slurp(dir_ / "update.err");

    std::map<std::string, std::vector<std::string>> offered;
    std::map<std::string, std::vector<std::string>> expectedOffers;
    ASSERT_EQ(exitCode("before"), 0) << slurp(dir_ / "before.err");
    const auto before = json::parse(slurp(dir_ / "before.out"));
    for (const auto& device : before["Devices"]) {
        auto& releases = offered[device["Serial"].get<std::string>()];
        for (const auto& release : device["Releases"]) {
            releases.push_back(release["Version"].get<std::string>());
        }
    }
    for (const auto& d : fleet) {
        if (d.offered) {
            expectedOffers[d.serial] = {fwupdVersion(d.offered->version)};
        }
    }
    EXPECT_EQ(offered, expectedOffers);

    EXPECT_EQ(exitCode("update"), 0) << updateLog;
    std::map<std::string, std::string> fwupdSees;
    std::map<std::string, std::string> expectedFwupd;
    const auto devices = json::parse(slurp(dir_ / "devices.out"));
    for (const auto& device : devices["Devices"]) {
        const auto serial = device["Serial"].get<std::string>();
        fwupdSees[serial] = device["Version"].get<std::string>();
        EXPECT_THAT(device["Flags"], ::testing::Not(::testing::Contains("is-bootloader")))
            << serial << " stayed in DFU mode:\n"
            << updateLog;
    }
    std::map<std::string, std::string> vexactlSees;
    std::map<std::string, std::string> expectedVexactl;
    const auto listed = json::parse(slurp(dir_ / "list.out"));
    for (const auto& device : listed["devices"]) {
        EXPECT_EQ(device["mode"].get<std::string>(), "APP") << device["serial"];
        vexactlSees[device["serial"].get<std::string>()] = device["firmware"].get<std::string>();
    }
    for (const auto& d : fleet) {
        SCOPED_TRACE(d.serial);
        const auto& now = d.offered ? *d.offered : *d.has;
        expectedFwupd[d.serial] = fwupdVersion(now.version);
        expectedVexactl[d.serial] =
            fmt::format("{}.{}.{}", now.version.major, now.version.minor, now.version.patch);
        const auto received = dir_ / "downloads" / (d.serial + ".bin");
        if (d.offered) {
            EXPECT_EQ(bytesOf(received), imageOf(*d.offered)) << updateLog;
        } else {
            EXPECT_FALSE(fs::exists(received)) << "a current device was sent firmware";
        }
    }
    EXPECT_EQ(fwupdSees, expectedFwupd) << updateLog;
    EXPECT_EQ(vexactlSees, expectedVexactl);

    ASSERT_EQ(exitCode("after"), 0) << slurp(dir_ / "after.err");
    EXPECT_THAT(json::parse(slurp(dir_ / "after.out"))["Devices"], ::testing::IsEmpty());
}

} // namespace
