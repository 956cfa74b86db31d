// The firmware commands on emulated devices of a bus this test owns, with the library's clock
// replaced so that the download's waits (restarts, the settling time before a download) take
// no real time.
#include "tools/vexactl/FirmwareFiles.h"
#include "tools/vexactl/VexactlRun.h"

#include "support/Clock.h"

#include <VexaAPI/VexaAPI.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using nlohmann::json;
using ::testing::HasSubstr;
using namespace ORV::Emulation;
using namespace firmware_files;

namespace {

constexpr uint16_t kVendor = 0x35F1;
constexpr uint16_t kDelta2 = 0x0120;
constexpr uint16_t kEpsilon2 = 0x0130;

// Splits the tool's output into lines and parses each as JSON. A line that is not JSON makes
// nlohmann's parse throw, which fails the test.
std::vector<json> jsonLines(const std::string& text) {
    std::vector<json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(json::parse(line));
    }
    return lines;
}

// The library's clock for these tests: its sleeps end at once, and meanwhile time runs fifty
// times faster than real time, so that the tool's own waits (in real time) see restarting
// devices come back within a few milliseconds.
class FastClock {
public:
    // The ticker thread starts while the members are being built. It advances the manual clock by
    // 50 ms for about every 1 ms of real time until a stop is requested.
    FastClock()
        : ticker_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
                  clock_->advance(std::chrono::milliseconds(50));
              }
          }) {}

    std::shared_ptr<ORV::Support::ManualClock> clock() const { return clock_; }

private:
    // Declared before ticker_, so the clock exists before the thread starts using it. Members are
    // destroyed in reverse order, so the jthread is stopped and joined before the clock is
    // released.
    std::shared_ptr<ORV::Support::ManualClock> clock_ =
        std::make_shared<ORV::Support::ManualClock>();
    std::jthread ticker_;
};

class VexactlFirmware : public ::testing::Test {
protected:
    // The fast clock is installed before the bus, so the emulated devices see it from the start.
    void SetUp() override {
        ORV::Support::installProcessClock(clock_.clock());
        bus_ = EmulatedBus::install();
    }
    void TearDown() override {
        // Reverse of SetUp: devices first, then the bus, then the real clock is put back by
        // clearing the override.
        bus_->unplugAll();
        EmulatedBus::uninstall();
        ORV::Support::installProcessClock(nullptr);
    }

    std::shared_ptr<EmulatedUsbDevice>
    plug(const std::string& model, EmulatedDeviceMode mode = EmulatedDeviceMode::Application) {
        // No API version is given and every device gets the same location. Each test here plugs a
        // single device.
        auto device = makeEmulatedVexaDevice(model, std::nullopt, 0x01100000, mode);
        bus_->plug(device);
        return device;
    }

    // A firmware file of the family: an image with its header, in a DFU suffix.
    std::string firmwareFile(const std::string& name, uint16_t pid,
                             ORV::OrvaneDeviceVersionTriple version) {
        // The name is relative to the scratch directory. Using the same name again overwrites the
        // earlier file.
        const auto path = scratch_ / name;
        // The suffix carries the same vendor and product as the header, and the BCD form of the
        // version.
        writeBytes(path,
                   withSuffix(headerImage(kVendor, pid, version), kVendor, pid, bcdOf(version)));
        return path.string();
    }

    FastClock clock_;
    std::shared_ptr<EmulatedBus> bus_;
    ScratchDirectory scratch_;
};

TEST_F(VexactlFirmware, InfoDescribesAFileMadeByDfuSuffix) {
    // This test checks the tool against files made by the external dfu-suffix program, so it is
    // skipped when that program is absent.
    if (dfuSuffixTool() == nullptr) {
        GTEST_SKIP() << "dfu-suffix (Debian's dfu-util) is not installed";
    }
    const auto path = scratch_ / "delta2.dfu";
    const auto image = headerImage(kVendor, kDelta2, {2, 4, 0});
    writeBytes(path, image);
    ASSERT_TRUE(addSuffixWithDfuUtil(path, kVendor, kDelta2, 0x0240));

    auto run = runInProcess({"fw", "info", path.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("format    DFU suffix (DFU 1.00)"));
    EXPECT_THAT(run.out, HasSubstr("target    35f1:0120 (VexaDelta2)"));
    EXPECT_THAT(run.out, HasSubstr("version   2.4.0 (bcdDevice 0x0240)"));
    EXPECT_THAT(run.out, HasSubstr("download  10000 bytes"));
    EXPECT_THAT(run.out, HasSubstr("checksum  ok"));

    run = runInProcess({"--json", "fw", "info", path.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto info = json::parse(run.out);
    EXPECT_EQ(info["format"], "dfu-suffix");
    EXPECT_EQ(info["model"], "VexaDelta2");
    EXPECT_EQ(info["version"], "2.4.0");
    // The DFU suffix adds 16 bytes to the file, and the download sends only the image without
    // them.
    EXPECT_EQ(info["size"], image.size() + 16);
    EXPECT_EQ(info["downloadSize"], image.size());
    EXPECT_EQ(info["checksum"], "ok");
    EXPECT_EQ(info["header"]["version"], "2.4.0");
}

// Every way a file can fail to be firmware is named, with the details printed first.
TEST_F(VexactlFirmware, InfoSaysWhyAFileIsNotFirmware) {
    auto damaged = withSuffix(headerImage(kVendor, kDelta2, {2, 4, 0}), kVendor, kDelta2, 0x0240);
    // Byte 100 lies inside the image, so both the suffix CRC and the header checksum fail. The
    // details are still printed, then an error.
    damaged[100] ^= 0xFF; // the header's checksum breaks too
    const auto damagedPath = scratch_ / "damaged.dfu";
    writeBytes(damagedPath, damaged);
    auto run = runInProcess({"fw", "info", damagedPath.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.out, HasSubstr("checksum MISMATCH"));
    EXPECT_THAT(run.err, HasSubstr("the file is damaged"));

    // Damaged suffix, intact header: the library sends the file whole.
    auto suffixOnlyDamaged =
        withSuffix(headerImage(kVendor, kDelta2, {2, 4, 0}), kVendor, kDelta2, 0x0240);
    // The last byte belongs to the suffix's CRC, so only the suffix becomes invalid.
    suffixOnlyDamaged.back() ^= 0xFF;
    writeBytes(damagedPath, suffixOnlyDamaged);
    run = runInProcess({"--json", "fw", "info", damagedPath.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto info = json::parse(run.out);
    EXPECT_EQ(info["format"], "image-header");
    // The file falls back to being read as a bare image header, and the download size is the whole
    // file, suffix bytes included.
    EXPECT_EQ(info["downloadSize"], suffixOnlyDamaged.size());
    EXPECT_FALSE(info["suffix"]["valid"].get<bool>());

    const auto textPath = scratch_ / "notes.txt";
    writeBytes(textPath, {'h', 'e', 'l', 'l', 'o'});
    run = runInProcess({"--json", "fw", "info", textPath.string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.err)["code"], "invalid-firmware");
    // Five bytes of text match neither format, and the message names both formats tried.
    EXPECT_THAT(run.err, HasSubstr("neither a DFU suffix nor an image header"));

    run = runInProcess({"--json", "fw", "info", (scratch_ / "missing.dfu").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.err)["code"], "file-error");
    // A file that cannot be read prints no details at all, only the error.
    EXPECT_EQ(run.out, "");
}

TEST_F(VexactlFirmware, UpdateReportsProgressAsJsonAndFindsTheDeviceBack) {
    auto device = plug("VexaDelta2");
    const auto file = firmwareFile("delta2.dfu", kDelta2, {2, 4, 0});

    auto run = runInProcess({"--json", "fw", "update", "0", file, "--fallback", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto lines = jsonLines(run.out);
    ASSERT_GE(lines.size(), 3u);
    int last = -1;
    // Every line but the last is a download progress report. Progress must rise strictly and reach
    // 100, with the same total each time.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i]["task"], "download");
        EXPECT_GT(lines[i]["progress"].get<int>(), last);
        last = lines[i]["progress"].get<int>();
        EXPECT_EQ(lines[i]["totalBytes"], 10'000);
    }
    EXPECT_EQ(last, 100);
    // The last line is the result, with the new version and the one the emulated device ran
    // before.
    const auto& result = lines.back();
    EXPECT_EQ(result["updated"], true);
    EXPECT_EQ(result["firmware"], "2.4.0");
    EXPECT_EQ(result["previous"], "1.0.0");

    // The bytes that arrived are the file without its suffix; the device runs them.
    EXPECT_EQ(emulatedDownloadedImage(*device), headerImage(kVendor, kDelta2, {2, 4, 0}));
    EXPECT_EQ(emulatedInstalledFirmwareVersion(*device), (ORV::OrvaneDeviceVersionTriple{2, 4, 0}));

    // Plain text for people: what happens, then the new version.
    const auto newer = firmwareFile("delta2-2.5.dfu", kDelta2, {2, 5, 0});
    // A second update works only if the tool found the restarted device again under index 0.
    run = runInProcess({"fw", "update", "0", newer, "--fallback", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Updating VexaDelta2 "));
    EXPECT_THAT(run.out, HasSubstr("download: 100%"));
    EXPECT_THAT(run.out, HasSubstr("now runs firmware 2.5.0 (was 2.4.0)"));
}

// Files that must not be installed are refused before the device is touched, each with its
// exit code and a stable error code.
TEST_F(VexactlFirmware, UpdateRefusesWhatItMustNotInstall) {
    auto device = plug("VexaDelta2"); // runs 1.0.0
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        uint16_t pid;
        ORV::OrvaneDeviceVersionTriple version;
        int exit;
        const char* code;
        const char* message;
    };
    // Same or older firmware is nothing to do (exit 2); a file for another product, or an unusable
    // setup, is an error (exit 1). The last case leaves out --fallback, and its message names that
    // option.
    const std::vector<Case> cases{
        {"same",
         {"--fallback"},
         kDelta2,
         {1, 0, 0},
         2,
         "nothing-to-do",
         "already runs firmware 1.0.0"},
        {"older", {"--fallback"}, kDelta2, {0, 9, 0}, 2, "nothing-to-do", "newer than the file"},
        {"other model",
         {"--fallback"},
         kEpsilon2,
         {2, 0, 0},
         1,
         "wrong-firmware",
         "is firmware for 35f1:0130 (VexaEpsilon2), not for VexaDelta2"},
        {"any product", {"--fallback"}, 0xFFFF, {2, 0, 0}, 1, "wrong-firmware", "dfu-suffix -p"},
        {"no DFU library", {}, kDelta2, {2, 0, 0}, 1, "dfu-library-missing", "--fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes its own f.dfu over the previous one before running.
        std::vector<std::string> args{
            "--json", "fw", "update", "0", firmwareFile("f.dfu", c.pid, c.version), "--yes"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const auto run = runInProcess(args);
        EXPECT_EQ(run.exitCode, c.exit);
        const auto error = json::parse(run.err);
        EXPECT_EQ(error["code"], c.code);
        EXPECT_THAT(error["error"].get<std::string>(), HasSubstr(c.message));
    }
    // After all the refusals the device has received no bytes.
    EXPECT_EQ(emulatedDownloadedImage(*device), std::vector<uint8_t>{});

    auto run = runInProcess(
        {"fw", "update", "7", firmwareFile("f.dfu", kDelta2, {2, 0, 0}), "--fallback", "--yes"});
    // Index 7 names no plugged device, so the update fails with exit 3.
    EXPECT_EQ(run.exitCode, 3);

    // --allow-older takes the older file.
    run = runInProcess({"fw", "update", "0", firmwareFile("old.dfu", kDelta2, {0, 9, 0}),
                        "--fallback", "--yes", "--allow-older"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("now runs firmware 0.9.0 (was 1.0.0)"));
}

// Unplugged during the download, the device either stays away or comes back in DFU mode
// without firmware; the error says which, and the same command then recovers it.
TEST_F(VexactlFirmware, ADeviceUnpluggedDuringTheUpdateIsReportedAndRecovered) {
    auto device = plug("VexaDelta2");
    EmulatedDfuBehaviour unplugged;
    // The device drops off at the first download block.
    unplugged.disconnectAtBlock = 1;
    ASSERT_TRUE(setEmulatedDfuBehaviour(*device, unplugged));
    const auto file = firmwareFile("delta2.dfu", kDelta2, {2, 4, 0});

    auto run = runInProcess({"--json", "fw", "update", "0", file, "--fallback", "--yes"});
    EXPECT_EQ(run.exitCode, 1);
    auto error = json::parse(run.err);
    EXPECT_EQ(error["code"], "device-failure");
    // The error's state field says where the device ended up: back in DFU mode.
    EXPECT_EQ(error["state"], "dfu");
    EXPECT_THAT(error["error"].get<std::string>(), HasSubstr("run the same fw update again"));

    // Normal DFU behaviour is restored before the retry, so that this attempt is not interrupted.
    ASSERT_TRUE(setEmulatedDfuBehaviour(*device, EmulatedDfuBehaviour{}));
    run = runInProcess({"--json", "list"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The list shows the device still in DFU mode after the failed update.
    EXPECT_EQ(json::parse(run.out)["devices"][0]["mode"], "DFU");
    run = runInProcess({"--json", "fw", "update", "0", file, "--fallback", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto result = jsonLines(run.out).back();
    EXPECT_EQ(result["firmware"], "2.4.0");
    // A device started in DFU mode reports no firmware of its own, so there is no previous
    // version.
    EXPECT_TRUE(result["previous"].is_null());

    // Gone for good.
    EmulatedDfuBehaviour gone;
    gone.disconnectAtBlock = 1;
    // This time the device drops off and never returns to the bus, so the error state is absent
    // instead of dfu.
    gone.comesBack = false;
    ASSERT_TRUE(setEmulatedDfuBehaviour(*device, gone));
    run = runInProcess({"--json", "fw", "update", "0",
                        firmwareFile("delta2-3.dfu", kDelta2, {3, 0, 0}), "--fallback", "--yes"});
    EXPECT_EQ(run.exitCode, 1);
    error = json::parse(run.err);
    EXPECT_EQ(error["state"], "absent");
    EXPECT_THAT(error["error"].get<std::string>(), HasSubstr("may have been unplugged"));
}

// A first-generation device is left in DFU mode by the library and restarts by itself once
// its firmware is written.
TEST_F(VexactlFirmware, UpdatesAFirstGenerationDevice) {
    auto device = plug("VexaAlpha");
    const uint16_t alpha = 0x0150;
    const auto path = scratch_ / "alpha.dfu";
    // The file is made for the Alpha's own vendor and product ids, with BCD 0x0123 for version
    // 1.2.3.
    writeBytes(path, withSuffix(headerImage(0x35F2, alpha, {1, 2, 3}), 0x35F2, alpha, 0x0123));
    const auto run = runInProcess({"fw", "update", "0", path.string(), "--fallback", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("VexaAlpha"));
    EXPECT_THAT(run.out, HasSubstr("now runs firmware 1.2.3 (was 1.0.0)"));
    EXPECT_EQ(emulatedInstalledFirmwareVersion(*device), (ORV::OrvaneDeviceVersionTriple{1, 2, 3}));
}

// A cabinet for fwupd: what fw info reads back from it, and fw update takes it too.
TEST_F(VexactlFirmware, PackMakesACabinetThatInfoAndUpdateRead) {
    auto device = plug("VexaDelta2");
    const auto image = headerImage(kVendor, kDelta2, {2, 4, 0});
    const auto imagePath = scratch_ / "delta2.bin";
    writeBytes(imagePath, image);
    const auto cabinet = (scratch_ / "delta2.cab").string();

    // The model name is given in lower case and still accepted.
    auto run = runInProcess(
        {"--json", "fw", "pack", imagePath.string(), "--model", "vexadelta2", "-o", cabinet});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The cabinet's release version is the BCD value 0x0240 written as 2.40, not the header's
    // 2.4.0.
    EXPECT_EQ(json::parse(run.out)["releaseVersion"], "2.40");

    run = runInProcess({"--json", "fw", "info", cabinet});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto info = json::parse(run.out);
    // The image-header file got a DFU suffix around it.
    EXPECT_EQ(info["format"], "dfu-suffix");
    EXPECT_EQ(info["version"], "2.4.0");
    EXPECT_EQ(info["downloadSize"], image.size());
    const auto& cab = info["cabinet"];
    EXPECT_EQ(cab["files"], json::array({"firmware.dfu", "firmware.metainfo.xml"}));
    EXPECT_EQ(cab["checksum"], "ok");
    EXPECT_EQ(cab["releaseVersion"], "2.40");
    EXPECT_EQ(cab["versionFormat"], "bcd");
    EXPECT_EQ(cab["protocol"], "org.usb.dfu");
    std::set<std::string> provides;
    for (const auto& guid : cab["guids"]) {
        provides.insert(guid["instanceId"].get<std::string>());
    }
    // The cabinet must list exactly these four instance ids.
    EXPECT_EQ(provides,
              (std::set<std::string>{"USB\\VID_35F1&PID_0120", "USB\\VID_35F2&PID_0120",
                                     "USB\\VID_35F1&PID_012F", "USB\\VID_35F2&PID_012F"}));

    run = runInProcess({"fw", "update", "0", cabinet, "--fallback", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(emulatedDownloadedImage(*device), image);

    // Damaged cabinets are refused: one that no longer reads as a cabinet, and one remade
    // around a changed firmware file that no longer has the checksum its metainfo gives.
    auto bytes = readBytes(cabinet);
    // Finds bytes 100 to 131 of the image inside the cabinet and flips the first of them.
    const auto at =
        std::search(bytes.begin(), bytes.end(), image.begin() + 100, image.begin() + 132);
    ASSERT_NE(at, bytes.end());
    *at ^= 0xFF;
    writeBytes(scratch_ / "broken.cab", bytes);
    run = runInProcess({"--json", "fw", "info", (scratch_ / "broken.cab").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(json::parse(run.err)["code"], "invalid-firmware");

    // Remaking a cabinet needs the gcab program, so this part runs only where it is installed.
    if (::access("/usr/bin/gcab", X_OK) == 0) {
        const auto unpacked = scratch_ / "unpacked";
        std::filesystem::create_directory(unpacked);
        ASSERT_EQ(std::system(
                      fmt::format("cd '{}' && gcab -x '{}' >/dev/null", unpacked.string(), cabinet)
                          .c_str()),
                  0);
        auto firmware = readBytes(unpacked / "firmware.dfu");
        // Only the firmware inside changes. The remade cabinet is readable, but its firmware no
        // longer matches the checksum in the metainfo.
        firmware[100] ^= 0xFF;
        writeBytes(unpacked / "firmware.dfu", firmware);
        ASSERT_EQ(std::system(fmt::format("cd '{}' && gcab -c '{}' firmware.dfu "
                                          "firmware.metainfo.xml",
                                          unpacked.string(), (scratch_ / "remade.cab").string())
                                  .c_str()),
                  0);
        run = runInProcess({"fw", "info", (scratch_ / "remade.cab").string()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_THAT(run.out, HasSubstr("checksum MISMATCH"));
        EXPECT_THAT(run.err, HasSubstr("the cabinet is damaged"));
    }
}

TEST_F(VexactlFirmware, PackRefusesWhatFwupdCouldNotInstall) {
    struct Case {
        const char* name;
        std::string model;
        ORV::OrvaneDeviceVersionTriple version;
        const char* code;
        const char* message;
    };
    // Every image carries the VexaDelta2 product id. The last case has minor version 10, which one
    // BCD digit cannot hold.
    const std::vector<Case> cases{
        {"other model", "VexaZeta", {2, 4, 0}, "wrong-firmware", "not for VexaZeta"},
        {"unknown model", "VexaOmega", {2, 4, 0}, "unknown-model", "the models are VexaZeta"},
        {"no bcd form", "VexaDelta2", {2, 10, 0}, "invalid-firmware", "minor and patch up to 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = scratch_ / "f.bin";
        writeBytes(path, headerImage(kVendor, kDelta2, c.version));
        const auto run = runInProcess({"--json", "fw", "pack", path.string(), "--model", c.model,
                                       "-o", (scratch_ / "f.cab").string()});
        EXPECT_EQ(run.exitCode, 1);
        const auto error = json::parse(run.err);
        EXPECT_EQ(error["code"], c.code);
        EXPECT_THAT(error["error"].get<std::string>(), HasSubstr(c.message));
        // No cabinet may be left behind after a refusal. Because every case writes the same path,
        // this also shows that no earlier case left one.
        EXPECT_FALSE(std::filesystem::exists(scratch_ / "f.cab"));
    }
}

} // namespace
