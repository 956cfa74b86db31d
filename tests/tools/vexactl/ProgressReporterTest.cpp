/*
 * Drives vexactl::ProgressReporter through an Output bound to string streams. Off a terminal it
 * prints a line at each new tenth, on a terminal it redraws a bar with \r, and in JSON mode it
 * writes an object per change. Given a total size and a clock, it also adds the rate and the time
 * left.
 */
#include "tools/vexactl/ProgressReporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

struct Printed {
    std::string out;
    std::string err;
};

// Feeds the steps in order, then calls finish, and returns what reached each stream.
Printed report(bool json, bool terminal, std::initializer_list<int> steps) {
    std::ostringstream out;
    std::ostringstream err;
    vexactl::Output output(out, err, json);
    vexactl::ProgressReporter progress(output, "update", terminal);
    for (int step : steps) {
        progress.report(step);
    }
    progress.finish();
    return {out.str(), err.str()};
}

// 3 and 9 stay inside the 0% tenth, the repeated 10 and the fall to 5 are dropped, 47 enters a new
// tenth, and 120 adds nothing past 100%.
TEST(ProgressReporter, PlainLinesPerTenthWhenNotATerminal) {
    EXPECT_EQ(report(false, false, {0, 3, 9, 10, 10, 5, 47, 100, 120}).out,
              "update: 0%\nupdate: 10%\nupdate: 47%\nupdate: 100%\n");
}

// The bar is 30 cells, so 50% fills 15. The repeated 50 is not redrawn, and finish ends the line.
TEST(ProgressReporter, BarRedrawnInPlaceOnATerminal) {
    const auto printed = report(false, true, {0, 50, 50, 100});
    EXPECT_EQ(printed.out, "\rupdate [------------------------------]   0%"
                           "\rupdate [###############---------------]  50%"
                           "\rupdate [##############################] 100%\n");
}

// -5 clamps to 0 and the repeated 1 writes nothing; keys come out in alphabetical order.
TEST(ProgressReporter, OneJsonObjectPerChange) {
    EXPECT_EQ(report(true, true, {-5, 1, 1, 2}).out, "{\"progress\":0,\"task\":\"update\"}\n"
                                                     "{\"progress\":1,\"task\":\"update\"}\n"
                                                     "{\"progress\":2,\"task\":\"update\"}\n");
}

} // namespace

namespace {

TEST(ProgressReporter, RateAndTimeLeftWhenTheSizeIsKnown) {
    std::ostringstream out;
    std::ostringstream err;
    vexactl::Output output(out, err, false);
    // Time as the test sets it: 512 KiB in 4 s, half of it after 2 s.
    auto now = std::chrono::steady_clock::time_point{};
    // The clock is injected, so the rate is exact: 50% of 512 KiB is 256 KiB in 2 s, or 128 KiB/s,
    // which leaves 256 KiB and 2 s.
    vexactl::ProgressReporter progress(output, "update", false, 512 * 1024, [&] { return now; });
    progress.report(0);
    now += std::chrono::seconds(2);
    progress.report(50);
    now += std::chrono::seconds(2);
    progress.report(100);
    EXPECT_EQ(out.str(), "update: 0%\n"
                         "update: 50% (128.0 KiB/s, 0:02 left)\n"
                         "update: 100% (128.0 KiB/s, 0:00 left)\n");

    std::ostringstream jsonOut;
    vexactl::Output json(jsonOut, err, true);
    now = {};
    // 25% of 1000 bytes after 1 s is 250 bytes at 250 B/s, and the remaining 750 bytes take 3.0 s.
    vexactl::ProgressReporter jsonProgress(json, "update", false, 1000, [&] { return now; });
    jsonProgress.report(0);
    now += std::chrono::seconds(1);
    jsonProgress.report(25);
    EXPECT_THAT(
        jsonOut.str(),
        ::testing::EndsWith("{\"bytes\":250,\"bytesPerSecond\":250.0,\"progress\":25,"
                            "\"secondsLeft\":3.0,\"task\":\"update\",\"totalBytes\":1000}\n"));
}

} // namespace
