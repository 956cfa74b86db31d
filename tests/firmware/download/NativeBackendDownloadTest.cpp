/*
 * Drives the backend's firmware download directly on the fixture's emulated devices; only the last
 * test goes through OrvaneDevice. The option sets select either the external DFU library or the
 * library's own engine. Each failure must arrive as a plain USBBackendException with its exact
 * text, never as the TryFallback hint. The tests cover progress read while the emulated device
 * holds at chosen blocks, a download without the final restart, serial matching, failures with
 * their log line, and the host-side fallback switch.
 */
#include "core/LogCapture.h"
#include "firmware/qddfu/QDDFUBackendFixture.h"

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

namespace QdTest {
namespace {

using namespace std::chrono_literals;
using ORV::OrvaneDevicePellixMacBackend;
using ORV::Exceptions::TryFallback;
using ORV::Exceptions::USBBackendException;
using Options = ORV::IOrvaneDeviceBackend::FWDownloadOptions;

// The two option sets differ only in their last field: false routes the download through the
// external library and true through the own engine, as the call-log checks below confirm.
constexpr Options kLibrary{true, true, true, false};
constexpr Options kFallback{true, true, true, true};

using NativeBackendDownloadTest = QDDFUBackendFixture;

// The exception a download throws, checked to be a plain USBBackendException.
std::string plainFailure(const std::function<void()>& download) {
    // TryFallback is caught first and given a prefix, so a hint that escaped would show in the
    // returned text. A download that throws nothing yields "no failure".
    try {
        download();
    } catch (const TryFallback& e) {
        return std::string("TryFallback: ") + e.what();
    } catch (const USBBackendException& e) {
        return e.what();
    }
    return "no failure";
}

TEST_F(NativeBackendDownloadTest, ExternalLibraryPathAndItsFallbackHintAsAPlainFailure) {
    auto device = plug(u"SN-A1");
    OrvaneDevicePellixMacBackend native;
    const auto bytes = image(1000);
    std::atomic<int> progress{0};

    EXPECT_TRUE(native.doFWDownload(appId("SN-A1"), conf, bytes, progress, kLibrary));
    EXPECT_EQ(device->installed(), bytes);
    EXPECT_EQ(progress.load(), 100);
    EXPECT_FALSE(calls({"QDDFU_StartUpgrade"}).empty());

    // No automatic second try over the own engine either.
    EXPECT_EQ(
        plainFailure([&] { native.doFWDownload(appId("SN-ZZ"), conf, bytes, progress, kLibrary); }),
        "QDDFU failed to open device");
    EXPECT_EQ(device->restarts(), 2);
}

TEST_F(NativeBackendDownloadTest, FallbackReportsProgressFromZeroToAHundred) {
    auto device = plug(u"SN-A1");
    // 1000 bytes in blocks of 256: held before anything and again with 512 bytes sent.
    device->holdAtBlock(0);
    device->holdAtBlock(2);
    std::vector<int> seen;
    // Starting at -1 means a poll taken before the engine wrote any value shows as -1 rather than
    // passing as 0.
    std::atomic<int> progress{-1};
    int pollsWhileHeld = 0;
    clock->onSleep([&](auto duration) {
        if (duration != 200ms) {
            return; // the engine's own waits
        }
        // Two polls while held: the second one read the counters during the hold.
        if (device->holding() && ++pollsWhileHeld == 2) {
            seen.push_back(progress.load());
            pollsWhileHeld = 0;
            // Releasing after recording lets the engine go on to the next hold or to the end. At
            // the second hold 512 of 1000 bytes are sent, which gives 512*100/1000 = 51.2,
            // truncated to 51.
            device->release();
        }
    });
    OrvaneDevicePellixMacBackend native;
    const auto bytes = image(1000);

    EXPECT_TRUE(native.doFWDownload(appId("SN-A1"), conf, bytes, progress, kFallback));
    // Removes the hook before device and seen, which it captures by reference, go out of scope.
    clock->onSleep(nullptr);

    EXPECT_EQ(device->installed(), bytes);
    EXPECT_FALSE(device->inDfuMode());
    EXPECT_EQ(seen, (std::vector<int>{0, 51}));
    EXPECT_EQ(progress.load(), 100);
    // The engine's last wait is 2 s.
    EXPECT_EQ(clock->sleeps().back(), 2s);
    // On this path neither the external library's restart nor its upgrade call was made.
    EXPECT_TRUE(calls({"QDDFU_RebootDevice", "QDDFU_StartUpgrade"}).empty());
}

TEST_F(NativeBackendDownloadTest, FallbackWithoutRestartLeavesTheDeviceInDfuMode) {
    auto device = plug(u"SN-A1");
    OrvaneDevicePellixMacBackend native;
    const auto bytes = image(600);
    std::atomic<int> progress{0};

    // With the last argument false, the download does not restart the device after it, so the
    // device still reports DFU mode.
    EXPECT_TRUE(native.doFallbackFWDownload(appId("SN-A1"), conf, bytes, progress, false));
    EXPECT_EQ(device->installed(), bytes);
    EXPECT_TRUE(device->inDfuMode());
}

TEST_F(NativeBackendDownloadTest, FallbackPicksTheDeviceWithTheFullSerial) {
    // The longer serial is plugged first, so a match on the prefix alone would take it.
    auto longer = plug(u"AB1234");
    auto wanted = plug(u"AB12");
    OrvaneDevicePellixMacBackend native;
    const auto bytes = image(300);
    std::atomic<int> progress{0};

    EXPECT_TRUE(native.doFWDownload(appId("AB12"), conf, bytes, progress, kFallback));
    EXPECT_EQ(wanted->installed(), bytes);
    EXPECT_TRUE(longer->installed().empty());
    // A restart count of 0 shows the longer device was never asked to restart.
    EXPECT_EQ(longer->restarts(), 0);

    // Two devices that both only start like the wanted serial: neither is taken.
    EXPECT_EQ(
        plainFailure([&] { native.doFWDownload(appId("AB"), conf, bytes, progress, kFallback); }),
        "PELLIX: Failed to find the device.");
}

TEST_F(NativeBackendDownloadTest, FallbackFailures) {
    OrvaneDevicePellixMacBackend native;
    const auto bytes = image(1000);
    std::atomic<int> progress{0};
    auto fallback = [&](const char* serial) {
        return plainFailure(
            [&] { native.doFWDownload(appId(serial), conf, bytes, progress, kFallback); });
    };

    EXPECT_EQ(fallback("SN-A1"), "PELLIX: Failed to find the device."); // nothing attached
    auto device = plug(u"SN-A1");
    EXPECT_EQ(fallback("SN-ZZ"), "PELLIX: Failed to find the device.");
    EXPECT_EQ(device->restarts(), 0); // the image never went anywhere

    ORV::Testing::LogCapture log;
    device->failAtBlock(1, 7); // errVERIFY
    EXPECT_EQ(fallback("SN-A1"), "PELLIX: FW download failed.");
    const auto lines = log.lines();
    // The status appears only in the log; the exception carries the generic text.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "info: Firmware download failed with 0xe3ff9107"),
        lines.end());
    EXPECT_TRUE(device->installed().empty());

    // Left in DFU mode, the device takes a second attempt.
    EXPECT_TRUE(native.doFWDownload(dfuId("SN-A1"), conf, bytes, progress, kFallback));
    EXPECT_EQ(device->installed(), bytes);
}

TEST_F(NativeBackendDownloadTest, HostsAskADeviceForTheFallback) {
    auto device = plug(u"SN-A1");
    ORV::OrvaneDevice orvane(appId("SN-A1"), conf,
                             std::make_unique<OrvaneDevicePellixMacBackend>());
    ORV::OrvaneDeviceFWHolder fw;
    fw.vid = kVid;
    fw.pid = kAppPid;
    fw.image = image(500);

    // The fallback flag starts off false, and the flag set at the time of each download decides
    // which path runs.
    EXPECT_FALSE(orvane.isFWDownloadFallback());
    orvane.setFWDownloadFallback(true);
    EXPECT_TRUE(orvane.isFWDownloadFallback());
    EXPECT_TRUE(orvane.doFWDownload(fw));
    EXPECT_EQ(device->installed(), fw.image);
    EXPECT_TRUE(library.callLog().empty()); // the external library was not asked

    orvane.setFWDownloadFallback(false);
    fw.image = image(400);
    EXPECT_TRUE(orvane.doFWDownload(fw));
    EXPECT_EQ(device->installed(), fw.image);
    // With the flag cleared, the same object downloads through the external library again.
    EXPECT_FALSE(calls({"QDDFU_StartUpgrade"}).empty());
}

} // namespace
} // namespace QdTest
