/*
 * Checks that a background download reports both of its outcomes through its future. A finished
 * download yields 1, leaves progress at 100 and installs the image on the emulated device. A
 * download after every device is unplugged rethrows the backend's plain USBBackendException with
 * its exact text, never the TryFallback hint.
 */
#include "firmware/qddfu/QDDFUBackendFixture.h"

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/OrvaneDevice.h>
#include <VexaAPI/OrvaneDevicePellixMacBackend.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace QdTest {
namespace {

using FirmwareDownloadThreadsTest = QDDFUBackendFixture;

TEST_F(FirmwareDownloadThreadsTest, BackgroundDownloadDeliversItsResultAndItsFailure) {
    auto device = plug(u"SN-A1");
    ORV::OrvaneDevice orvane(appId("SN-A1"), conf,
                             std::make_unique<ORV::OrvaneDevicePellixMacBackend>());
    ORV::OrvaneDeviceFWHolder fw;
    fw.image = image(800);
    std::atomic<int> progress{0};

    // get() blocks until the background download ends, so the progress and installed-image checks
    // below see its final state.
    auto done = orvane.doAsyncFWDownload(fw, progress);
    EXPECT_EQ(done.get(), 1);
    EXPECT_EQ(progress.load(), 100);
    EXPECT_EQ(device->installed(), fw.image);

    // The device is gone: the failure comes out of the future, as the plain exception.
    bus->unplugAll();
    auto failed = orvane.doAsyncFWDownload(fw, progress);
    try {
        failed.get();
        ADD_FAILURE() << "download went through";
    } catch (const ORV::Exceptions::TryFallback&) {
        ADD_FAILURE() << "the fallback hint reached the host";
    } catch (const ORV::Exceptions::USBBackendException& e) {
        EXPECT_STREQ(e.what(), "QDDFU failed to open device");
    }
}

} // namespace
} // namespace QdTest
