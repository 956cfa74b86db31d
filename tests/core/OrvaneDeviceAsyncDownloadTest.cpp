/*
 * Tests the asynchronous firmware download of OrvaneDevice against a mock backend.
 * doAsyncFWDownload closes the backend on the calling thread, then runs the backend's doFWDownload
 * on another thread. It returns a future that yields 1 for a true result and 0 for a false one, or
 * rethrows the backend's exception. The backend writes the progress counter while the caller reads
 * it during the download, and destroying the returned future blocks until the download has
 * finished.
 */
#include <VexaAPI/VexaAPI.h>

#include "core/MockOrvaneDeviceBackend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace ORV {
namespace {

using ::testing::_;
using Testing::MockOrvaneDeviceBackend;
using ::testing::NiceMock;
using ::testing::Return;

const OrvaneDeviceID kId{0x35F0, 0x0012, "SN42"};
const OrvaneDeviceConf kConf{{0x35F0, 0x0012}, {0x35F0, 0x0112}};

// Builds a device that owns a nice mock backend and keeps a raw pointer to it, so expectations can
// still be set after ownership moves into the device. The firmware holder has the device's own VID
// and PID and a 1000-byte image.
struct Fixture {
    Fixture() {
        auto owned = std::make_unique<NiceMock<MockOrvaneDeviceBackend>>();
        backend = owned.get();
        device = std::make_unique<OrvaneDevice>(kId, kConf, std::move(owned));
        fw.vid = 0x35F0;
        fw.pid = 0x0012;
        fw.image.assign(1000, 0xA5);
    }
    NiceMock<MockOrvaneDeviceBackend>* backend;
    std::unique_ptr<OrvaneDevice> device;
    OrvaneDeviceFWHolder fw;
};

TEST(OrvaneDeviceAsyncDownloadTest, RunsOnAnotherThreadAndReportsProgress) {
    Fixture f;
    std::atomic<int> progress{-1};
    std::promise<void> release;
    auto released = release.get_future().share();
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> closedOnCaller{false};

    // The first close must run on the test thread, before doAsyncFWDownload returns. Later closes,
    // such as the one from the device's destructor, just succeed.
    EXPECT_CALL(*f.backend, close())
        .WillOnce([&] {
            closedOnCaller = std::this_thread::get_id() == caller;
            return true;
        })
        .WillRepeatedly(Return(true));
    // Matches only the device's own identity and the holder's exact image. The download must run
    // off the caller's thread with rebootToApplication and matchSerialNumber set and no fallback,
    // and it blocks at 40 until the test releases it.
    EXPECT_CALL(*f.backend, doFWDownload(kId, _, f.fw.image, _, _))
        .WillOnce([&](const OrvaneDeviceID&, const OrvaneDeviceConf&, const std::vector<uint8_t>&,
                      std::atomic<int>& p, const IOrvaneDeviceBackend::FWDownloadOptions& options) {
            EXPECT_NE(std::this_thread::get_id(), caller);
            EXPECT_TRUE(options.rebootToApplication && options.matchSerialNumber);
            EXPECT_FALSE(options.useFallback);
            p = 40;
            released.wait(); // the caller watches progress while the download runs
            p = 100;
            return true;
        });

    auto result = f.device->doAsyncFWDownload(f.fw, progress);
    // This is checked right after the call returns, so the close cannot have been left to the
    // download thread.
    EXPECT_TRUE(closedOnCaller.load());
    // Spins until the download thread publishes 40, which shows the counter is shared while the
    // download runs rather than reported only at the end.
    while (progress.load() != 40) {
        std::this_thread::yield();
    }
    // The download is still held at the release point, so the future must not be ready yet.
    EXPECT_NE(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    release.set_value();
    // A true result from the backend comes out of the future as 1.
    EXPECT_EQ(result.get(), 1);
    EXPECT_EQ(progress.load(), 100);
}

TEST(OrvaneDeviceAsyncDownloadTest, FutureCarriesFalseResultsAndExceptions) {
    Fixture f;
    std::atomic<int> progress{0};
    // The first download returns false and the second throws; each call to doAsyncFWDownload uses
    // up one of these actions, in order.
    EXPECT_CALL(*f.backend, doFWDownload(_, _, _, _, _))
        .WillOnce(Return(false))
        .WillOnce([](auto&&...) -> bool {
            throw Exceptions::USBBackendException("PELLIX: Failed to find the device.");
        });
    // A false result arrives as 0, not as an exception.
    EXPECT_EQ(f.device->doAsyncFWDownload(f.fw, progress).get(), 0);
    auto failed = f.device->doAsyncFWDownload(f.fw, progress);
    try {
        // get rethrows the exception from the download thread with its type and message intact.
        failed.get();
        ADD_FAILURE() << "the download's exception was lost";
    } catch (const Exceptions::USBBackendException& e) {
        EXPECT_STREQ(e.what(), "PELLIX: Failed to find the device.");
    }
}

TEST(OrvaneDeviceAsyncDownloadTest, DroppedFutureWaitsForTheDownload) {
    // The download thread uses the device, the holder and the counter: dropping the future
    // must not leave it running past their lifetime.
    Fixture f;
    std::atomic<int> progress{0};
    std::atomic<bool> finished{false};
    EXPECT_CALL(*f.backend, doFWDownload(_, _, _, _, _)).WillOnce([&](auto&&...) {
        // Still running when the future is dropped. A fixed pause rather than a count of
        // yields: on a busy machine every yield gives the processor away for a time slice.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
        return true;
    });
    // The returned future is a temporary destroyed at the end of this statement. finished being
    // true on the next line shows that this destruction waited for the 20 ms download.
    f.device->doAsyncFWDownload(f.fw, progress);
    EXPECT_TRUE(finished.load());
}

} // namespace
} // namespace ORV
