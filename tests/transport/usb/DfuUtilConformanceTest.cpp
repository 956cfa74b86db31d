// A DFU host that no one here wrote, Debian's dfu-util, against the family's emulated devices
// on a umockdev testbed: it finds them in both modes, detaches them from their application,
// downloads and reads back images that arrive byte for byte, and sends them back to their
// application, which then runs the new firmware.
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/EmulatedVexaModels.h"
#include "transport/usb/emulation/FirmwareImageHeader.h"
#include "transport/usb/emulation/umockdev/UmockdevTestbed.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace ORV::Emulation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// dfu-util 0.11 passes libusb's LIBUSB_ERROR_NOT_FOUND (-5) on as its exit status when the
// reset after -R finds the device gone, which it is: it left on the detach sent just before.
constexpr int kResetFoundDeviceGone = 256 - 5;

struct CommandRun {
    int exitCode = -1;
    std::string output;
};

CommandRun run(const std::string& command) {
    CommandRun r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        return r;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) {
        r.output += buffer;
    }
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class DfuUtilConformanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(UmockdevTestbed::preloadActive()) << "run under umockdev-wrapper";
        if (std::system("command -v dfu-util >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "dfu-util is not installed (scripts/setup.sh installs it)";
        }
        UmockdevTestbed::Options options;
        testbed = std::make_unique<UmockdevTestbed>(options);
        dir = fs::temp_directory_path() /
              fmt::format("dfu-util-conformance-{}-{}", getpid(),
                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    void TearDown() override {
        testbed.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::shared_ptr<EmulatedVexaDevice> plug(std::string_view model, uint32_t location,
                                             DeviceMode mode = DeviceMode::Application) {
        auto profile = makeVexaProfile(model, std::nullopt, location);
        EXPECT_TRUE(profile.has_value());
        auto device = std::make_shared<EmulatedVexaDevice>(*profile, mode);
        EmulatedDfuBehaviour b;
        b.replugDelay = 300ms; // dfu-util looks again after its detach delay (-E 1)
        device->setDfuBehaviour(b);
        testbed->plug(device);
        return device;
    }

    // -d for the device in both modes: application first, then DFU mode.
    static std::string ids(const VexaDeviceProfile& p) {
        return fmt::format("-d {:04x}:{:04x},{:04x}:{:04x}", p.vendorId, p.productId, p.vendorId,
                           p.dfuProductId);
    }
    static std::string dfuId(const VexaDeviceProfile& p) {
        return fmt::format("-d {:04x}:{:04x}", p.vendorId, p.dfuProductId);
    }
    fs::path writeImage(const std::vector<uint8_t>& image, const char* name) {
        const fs::path path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        return path;
    }
    static OrvaneDeviceVersionTriple applicationVersion(const EmulatedVexaDevice& dev) {
        return {uint16_t(dev.fieldUnsigned("/version/fw/major").value_or(0)),
                uint16_t(dev.fieldUnsigned("/version/fw/minor").value_or(0)),
                uint16_t(dev.fieldUnsigned("/version/fw/patch").value_or(0))};
    }

    std::unique_ptr<UmockdevTestbed> testbed;
    fs::path dir;
};

TEST_F(DfuUtilConformanceTest, ListsDevicesInBothModes) {
    const auto app = plug("VexaDelta2", 0x01200000);
    const auto dfu = plug("VexaAlpha", 0x01300000, DeviceMode::Dfu);
    const CommandRun r = run("dfu-util -l");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const auto& a = app->profile();
    const auto& d = dfu->profile();
    EXPECT_NE(r.output.find(fmt::format("Found Runtime: [{:04x}:{:04x}]", a.vendorId, a.productId)),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(fmt::format("Found DFU: [{:04x}:{:04x}]", d.vendorId, d.dfuProductId)),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(
                  fmt::format("path=\"1-3\", alt=0, name=\"@Firmware\", serial=\"{}\"", d.serial)),
              std::string::npos)
        << r.output;
}

// From the application: detach, re-enumeration in DFU mode, download, manifestation; back to
// the application with a detach from DFU mode. The device then runs the image's firmware,
// and reading it back gives the same bytes. Both generations: tolerant, and not tolerant
// with a restart of its own after manifestation.
TEST_F(DfuUtilConformanceTest, DownloadFromTheApplicationAndReadBack) {
    struct Case {
        const char* model;
        uint32_t location;
        OrvaneDeviceVersionTriple version;
        bool restartsByItself;
    };
    const Case cases[] = {
        {"VexaDelta2", 0x01200000, {4, 2, 1}, false},
        {"VexaDelta", 0x01400000, {3, 9, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const auto dev = plug(c.model, c.location);
        const auto& p = dev->profile();
        const auto image = makeFirmwareImage(p.vendorId, p.productId, c.version, 20'000, 11);
        const fs::path file = writeImage(image, "image.bin");

        const CommandRun download =
            run(fmt::format("dfu-util {} -E 1 -D {}", ids(p), file.string()));
        ASSERT_EQ(download.exitCode, 0) << download.output;
        EXPECT_NE(download.output.find("Download done."), std::string::npos) << download.output;
        EXPECT_EQ(dev->lastDownloadedImage(), image);
        EXPECT_EQ(dev->installedFirmwareVersion(), c.version);

        if (!c.restartsByItself) {
            const CommandRun leave = run(fmt::format("dfu-util {} -e", dfuId(p)));
            ASSERT_EQ(leave.exitCode, 0) << leave.output;
        }
        testbed->settle();
        EXPECT_EQ(dev->mode(), DeviceMode::Application);
        EXPECT_EQ(applicationVersion(*dev), c.version);
        const auto plugged = testbed->find(*dev);
        ASSERT_TRUE(plugged.has_value());
        EXPECT_EQ(plugged->sysName,
                  fmt::format("{}-{}", c.location >> 24, (c.location >> 20) & 0xF));

        // Read back from the application; -R sends it back to the application afterwards.
        const fs::path readBack = dir / fmt::format("{}-read-back.bin", c.model);
        const CommandRun upload =
            run(fmt::format("dfu-util {} -E 1 -R -U {}", ids(p), readBack.string()));
        ASSERT_TRUE(upload.exitCode == 0 || upload.exitCode == kResetFoundDeviceGone)
            << upload.output;
        EXPECT_NE(upload.output.find("Upload done."), std::string::npos) << upload.output;
        EXPECT_EQ(readFile(readBack), image);
        testbed->settle();
        EXPECT_EQ(dev->mode(), DeviceMode::Application);
        testbed->unplug(*dev);
    }
}

// How many control transfers dfu-util spends on a download, on the node of each mode: the
// application's (detach) and the boot loader's (the download itself). Recorded in the test
// output (and its XML properties) for comparison with other hosts.
TEST_F(DfuUtilConformanceTest, ControlTransfersPerDownload) {
    struct Case {
        size_t imageSize;
        unsigned busyPolls;
    };
    const Case cases[] = {{20'000, 1}, {20'000, 0}, {100'000, 1}};
    for (const auto& c : cases) {
        const std::string what =
            fmt::format("{} bytes, {} busy polls per block", c.imageSize, c.busyPolls);
        SCOPED_TRACE(what);
        const auto dev = plug("VexaDelta2", 0x01200000);
        EmulatedDfuBehaviour b = dev->dfuBehaviour();
        b.busyPolls = c.busyPolls;
        dev->setDfuBehaviour(b);
        const auto& p = dev->profile();
        const auto image = makeFirmwareImage(p.vendorId, p.productId, {5, 0, 0}, c.imageSize);
        const fs::path file = writeImage(image, "image.bin");
        const CommandRun download =
            run(fmt::format("dfu-util {} -E 1 -D {}", ids(p), file.string()));
        ASSERT_EQ(download.exitCode, 0) << download.output;
        ASSERT_EQ(dev->lastDownloadedImage(), image);

        const auto nodes = testbed->countersPerPlug(*dev);
        ASSERT_EQ(nodes.size(), 2u); // the application, then DFU mode
        const size_t blocks = (c.imageSize + 4095) / 4096;
        // Each block: DFU_DNLOAD and a status request per busy answer plus the final one.
        const unsigned perBlock = 2 + c.busyPolls;
        EXPECT_GE(nodes[1].controlTransfers, blocks * perBlock);
        const std::string record =
            fmt::format("{}: {} blocks of 4096; application node {}, DFU-mode node {} "
                        "control transfers",
                        what, blocks, nodes[0].controlTransfers, nodes[1].controlTransfers);
        std::cout << "dfu-util download: " << record << "\n";
        ::testing::Test::RecordProperty(
            fmt::format("dfu_util_transfers_{}_{}", c.imageSize, c.busyPolls),
            int(nodes[1].controlTransfers));
        testbed->unplug(*dev);
    }
}

} // namespace
} // namespace ORV::Emulation
