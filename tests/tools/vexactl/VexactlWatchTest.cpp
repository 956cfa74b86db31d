/*
 * Tests the watch command in-process: devices attached at start are each reported as an arrival
 * event, and --count stops the watch after that many events.
 */
#include "tools/vexactl/VexactlRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

namespace {

// Events reach the tool from the hot-plug detector's thread.
TEST(WatchCommand, ReportsDevicesPresentAtStartAsArrivals) {
    // Two devices and --count 2, so the run ends after exactly the two start-up arrivals; their
    // order is not fixed, hence the multiset.
    const auto run = runInProcess({"--emulate", "VexaDelta2@2.3", "--emulate", "VexaBeta2",
                                   "--json", "watch", "--count", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    std::multiset<std::string> models;
    while (std::getline(lines, line)) {
        const auto event = nlohmann::json::parse(line);
        EXPECT_EQ(event["event"], "arrived");
        EXPECT_THAT(event["time"].get<std::string>(),
                    ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                            "\\.[0-9]{3}Z"));
        models.insert(event["model"].get<std::string>());
    }
    EXPECT_EQ(models, (std::multiset<std::string>{"VexaBeta2", "VexaDelta2"}));
}

TEST(WatchCommand, SimulatedDevicesArePresentFromTheStart) {
    const auto run = runInProcess({"--simulated", "watch", "--count", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Text form: each line holds a timestamp, the event, the model, vid:pid and the serial; two
    // simulated VexaZeta arrivals are expected here.
    EXPECT_THAT(run.out,
                ::testing::MatchesRegex("[-0-9T:.]+Z arrived +VexaZeta +fffe:00[0-9a-f]{2} "
                                        "DUM_ZET_v[0-9.]+\n"
                                        "[-0-9T:.]+Z arrived +VexaZeta .*\n"));
}

} // namespace
