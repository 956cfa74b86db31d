#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Detector, download and DFU threads read the level while the host may set it; under
// ThreadSanitizer this fails if the level is not atomic.
TEST(VerbosityLevelThreadsTest, ConcurrentSetAndGet) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> unexpected{0};
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                const uint32_t level = vexaapi_getVerbosityLevel();
                if (level != 0 && level != 1 && level != 3) {
                    ++unexpected;
                }
            }
        });
    }
    for (int round = 0; round < 2000; ++round) {
        vexaapi_setVerbosityLevel(round % 2 ? 1u : 3u);
    }
    vexaapi_setVerbosityLevel(0);
    stop = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(vexaapi_getVerbosityLevel(), 0u);
}

} // namespace
