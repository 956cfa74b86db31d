// vexactl as a user runs it, on emulated devices and simulated ones.
#include <VexaAPI/VexaModelConfigurations.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Exit code and captured standard output of one run; exitCode stays -1 when popen fails or the
// tool did not exit normally.
struct ToolRun {
    int exitCode = -1;
    std::string out;
};

// Runs the tool; stderr is kept apart unless `mergeErrors`.
ToolRun run(const std::string& arguments, bool mergeErrors = false) {
    // The command goes through the shell via popen, so arguments are split on spaces and must not
    // need quoting; standard error is either merged into the captured stream or discarded.
    const std::string command =
        std::string(VEXACTL_PATH) + " " + arguments + (mergeErrors ? " 2>&1" : " 2>/dev/null");
    ToolRun r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        return r;
    }
    char buffer[512];
    // fgets reads at most 511 characters per call, so long lines arrive in pieces and are simply
    // appended.
    while (fgets(buffer, sizeof buffer, p)) {
        r.out += buffer;
    }
    // pclose returns the shell's wait status, decoded with the same macros as waitpid.
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(Vexactl, ListsEmulatedAndSimulatedDevicesAsJson) {
    const ToolRun r = run("--json --simulated --emulate VexaDelta2@2.3 --emulate VexaAlpha list");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    const auto doc = nlohmann::json::parse(r.out);
    const auto& devices = doc.at("devices");
    // At least three: the two emulated devices plus however many simulated ones --simulated adds.
    ASSERT_GE(devices.size(), 3u);
    // Real devices come first, in bus order.
    EXPECT_EQ(devices[0].at("model"), "VexaDelta2");
    EXPECT_EQ(devices[0].at("mode"), "app");
    EXPECT_EQ(devices[0].at("api"), "2.3");
    // The emulated device reports the first vendor ID of the model's application-mode set.
    EXPECT_EQ(devices[0].at("vid"),
              ORV::vexaApplicationModeSet(ORV::VexaModelSlot::VexaDelta2).pairs[0].first);
    EXPECT_EQ(devices[1].at("model"), "VexaAlpha");
    EXPECT_EQ(devices[1].at("mode"), "app");
    std::vector<std::string> simulated;
    for (size_t i = 2; i < devices.size(); ++i) {
        EXPECT_EQ(devices[i].at("vid"), 0xFFFE);
        // Simulated entries keep their list position as index, e.g. the third device has index 2.
        EXPECT_EQ(devices[i].at("index"), i);
        simulated.push_back(devices[i].at("serial"));
    }
    EXPECT_THAT(simulated, ::testing::Contains("DUM_DEL_v2.3"));
}

TEST(Vexactl, ListsAsText) {
    const ToolRun r = run("--emulate VexaDelta2@2.3 list");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_THAT(r.out, ::testing::HasSubstr("MODEL"));
    EXPECT_THAT(r.out, ::testing::ContainsRegex(
                           "0 +VexaDelta2 +[0-9a-f]{4}:[0-9a-f]{4} +\\S+ +APP +2\\.3"));
    EXPECT_EQ(run("--emulate VexaDelta2@2.3 --emulate VexaAlpha list").exitCode, 0);
}

TEST(Vexactl, WatchReportsTheAttachedDevices) {
    const ToolRun r = run("--json --emulate VexaDelta2 --emulate VexaBeta watch --count 2");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<std::string> models;
    while (std::getline(lines, line)) {
        const auto event = nlohmann::json::parse(line);
        EXPECT_EQ(event.at("event"), "arrived");
        models.push_back(event.at("model"));
    }
    EXPECT_THAT(models, ::testing::UnorderedElementsAre("VexaDelta2", "VexaBeta"));
}

TEST(Vexactl, BadArgumentsFailWithAMessage) {
    struct Case {
        const char* arguments;
        const char* message;
    };
    // Each bad argument must give a nonzero exit and a message naming the problem; the JSON case
    // expects an error key in the merged output.
    const Case cases[] = {
        {"--emulate NoSuchModel list", "NoSuchModel"},
        {"--emulate VexaDelta2@two list", "MAJOR.MINOR"},
        {"--emulate VexaDelta2@9.9 list", "VexaDelta2@9.9"},
        {"--json --emulate NoSuchModel list", "\"error\""},
        {"frobnicate", "subcommand"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Merged, because the messages go to standard error, which run would otherwise discard.
        const ToolRun r = run(c.arguments, true);
        EXPECT_NE(r.exitCode, 0);
        EXPECT_THAT(r.out, ::testing::HasSubstr(c.message));
    }
}

} // namespace
