/*
 * Races tracing against changes to its configuration. A writer thread emits 500 lines at trace bit
 * 4 through tprint_impl while the main thread swaps the prefix table and flips the mask 200 times.
 * The test then checks that every line still reached the stderr sink and that syslog got no more
 * calls than there were lines.
 */
#include "support/PxTraceLogContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace Pellix {
namespace {

class CountingSink : public PxTraceSink {
public:
    void writeStderr(std::string_view text) override {
        std::lock_guard lock(mutex);
        // Counting by the word rather than the whole line keeps the count right whichever prefix,
        // A: or BB:, was in the table when the line was written.
        if (text.find("line") != std::string_view::npos) {
            ++lines;
        }
    }
    void writeSyslog(int, std::string_view) override {
        std::lock_guard lock(mutex);
        ++logged;
    }
    std::mutex mutex;
    int lines = 0;
    int logged = 0;
};

// The USB layer and the DFU worker trace from their own threads while the host changes
// the prefixes and the mask.
TEST(PxTraceThreadsTest, TracingWhileTheTableAndMaskChange) {
    auto* trace = PxTraceLogContext::Instance();
    ASSERT_NE(trace, nullptr);
    CountingSink sink;
    PxTraceSink* previous = trace->SetSink(&sink);

    constexpr int kLines = 500;
    std::thread writer([] {
        for (int i = 0; i < kLines; ++i) {
            tprint_impl<4>("line %d\n", i);
        }
    });
    // Each table ends with a -1 entry; the two tables differ only in the prefix for bit 4.
    const PxTraceBitInfo a[] = {{4, "usb", "A:"}, {-1, nullptr, nullptr}};
    const PxTraceBitInfo b[] = {{4, "usb", "BB:"}, {-1, nullptr, nullptr}};
    for (int i = 0; i < 200; ++i) {
        SetTraceBitInfoTable(i % 2 ? a : b);
        PxSetTraceMask(i % 2 ? (1u << 4) : 0u);
    }
    writer.join();
    // Restoring the previous sink and clearing the mask keeps this test's state out of later tests
    // in the same process.
    trace->SetSink(previous);
    PxSetTraceMask(0);

    EXPECT_EQ(sink.lines, kLines);
    EXPECT_LE(sink.logged, kLines);
}

} // namespace
} // namespace Pellix
