// Whether a firmware image suits a device: the one verdict every front end goes by.
#include "host/EmulatedDesk.h"
#include "tools/vexactl/FirmwareFiles.h"

#include <VexaHost/FirmwareSuitability.h>
#include <VexaHost/Version.h>

#include <gtest/gtest.h>

#include <ostream>

namespace {

using vexa::host::ErrorCode;
using vexa::host::FirmwareAge;

// One parametrised case: the image to build and the verdict expected for it. An empty refusal
// means the image may be installed.
struct Judged {
    const char* name;
    int versionStep; // the image against what the device runs: older -1, same 0, newer 1
    bool otherModel;
    bool allowOlder;
    FirmwareAge age;
    std::optional<ErrorCode> refusal;
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const Judged& c, std::ostream* os) {
    *os << c.name;
}

class FirmwareVerdicts : public ::testing::TestWithParam<Judged> {};

TEST_P(FirmwareVerdicts, ModelThenVersionThenAllowOlder) {
    const auto& c = GetParam();
    EmulatedDesk desk;
    const auto id = desk.device().deviceId();
    const auto running = desk.device().deviceInfo()->fwVersion;
    auto version = running;
    if (c.versionStep > 0) {
        // Newer by one patch step.
        ++version.patch;
    } else if (c.versionStep < 0) {
        // One step below whatever the device runs, without wrapping around.
        if (version.patch > 0) {
            // For example, 2.3.5 becomes 2.3.4 and 2.3.0 becomes 2.2.0.
            --version.patch;
        } else if (version.minor > 0) {
            --version.minor;
        } else {
            --version.major;
        }
    }
    // XOR with 0x0F00 flips bits 8 to 11, so the product id always differs: 0x0120 becomes 0x0E20.
    const uint16_t pid = c.otherModel ? uint16_t(id.pid ^ 0x0F00) : id.pid;
    const ORV::OrvaneDeviceFWHolder image(firmware_files::headerImage(id.vid, pid, version));

    const auto verdict = vexa::host::judgeFirmware(desk.device(), image, "image.bin", c.allowOlder);
    EXPECT_EQ(verdict.forDevice, !c.otherModel);
    ASSERT_TRUE(verdict.current);
    // The verdict must report the running version unchanged.
    EXPECT_EQ(vexa::host::compareVersions(*verdict.current, running), 0);
    EXPECT_EQ(verdict.age, c.age);
    ASSERT_EQ(verdict.refusal.has_value(), c.refusal.has_value());
    if (c.refusal) {
        EXPECT_EQ(verdict.refusal->code(), *c.refusal) << verdict.refusal->what();
    }
}

// Same or older images are refused with NothingToDo unless allowOlder is set. The lambda names
// each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Images, FirmwareVerdicts,
    ::testing::Values(Judged{"Newer", 1, false, false, FirmwareAge::Newer, std::nullopt},
                      Judged{"Same", 0, false, false, FirmwareAge::Same, ErrorCode::NothingToDo},
                      Judged{"SameAllowed", 0, false, true, FirmwareAge::Same, std::nullopt},
                      Judged{"Older", -1, false, false, FirmwareAge::Older, ErrorCode::NothingToDo},
                      Judged{"OlderAllowed", -1, false, true, FirmwareAge::Older, std::nullopt},
                      // Another model's image is refused whatever its version.
                      Judged{"OtherModelNewer", 1, true, true, FirmwareAge::Newer,
                             ErrorCode::WrongFirmware}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareVerdictInDfuMode, AnyImageForTheModelIsAnUpdate) {
    EmulatedDesk desk("VexaDelta2", std::nullopt, ORV::Emulation::EmulatedDeviceMode::Dfu);
    const auto id = desk.device().deviceId();
    // The image names the model's application-mode product, as vendors ship it.
    const auto appPid =
        ORV::Emulation::makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 1)->deviceDescriptor();
    // Bytes 10 and 11 of a USB device descriptor hold idProduct, low byte first.
    const uint16_t pid = uint16_t(appPid[10] | (appPid[11] << 8));
    const ORV::OrvaneDeviceFWHolder image(
        firmware_files::headerImage(id.vid, pid, ORV::OrvaneDeviceVersionTriple{0, 0, 1}));
    const auto verdict = vexa::host::judgeFirmware(desk.device(), image, "image.bin", false);
    EXPECT_TRUE(verdict.forDevice);
    EXPECT_FALSE(verdict.current);
    EXPECT_TRUE(verdict.newer());
    EXPECT_TRUE(verdict.installable());
}

} // namespace
