#include "firmware/qddfu/QDDFUBackendFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace QdTest {
namespace {

using QDDFUBackendThreadsTest = QDDFUBackendFixture;

// Waits (in real time, bounded so that a fault cannot hang the suite) until `done` holds.
template <typename Predicate> bool eventually(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(QDDFUBackendThreadsTest, ProgressIsWatchedFromAnotherThread) {
    auto device = plug(u"SN-A1");
    const auto bytes = image(1024); // four blocks of 256 bytes
    std::atomic<int> progress{0};
    library.pauseUpgradeAt(512);

    auto download = std::async(std::launch::async, [&] {
        return backend.doFWDownload(appId("SN-A1"), conf, bytes, progress,
                                    {true, true, true, false});
    });
    std::vector<int> seen;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        // One more look after the download ended, so that its last value is seen.
        for (bool last = false; !last; std::this_thread::yield()) {
            last = !watching;
            const int value = progress.load();
            if (seen.empty() || seen.back() != value) {
                seen.push_back(value);
            }
        }
    });

    // Held halfway by the library, the download shows exactly half.
    ASSERT_TRUE(eventually([&] { return progress.load() == 50; }));
    EXPECT_EQ(download.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    library.resumeUpgrade();
    EXPECT_TRUE(download.get());
    watching = false;
    watcher.join();

    EXPECT_EQ(progress.load(), 100);
    EXPECT_EQ(device->installed(), bytes);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(seen.back(), 100);
}

} // namespace
} // namespace QdTest
