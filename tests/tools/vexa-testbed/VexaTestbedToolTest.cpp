// vexa-testbed as a user runs it: devices given on the command line appear to an unmodified
// program run under it.

#include <VexaAPI/VexaModelConfigurations.h>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace {

// exitCode stays -1 when the command cannot be started or the tool did not exit normally.
struct ToolRun {
    int exitCode = -1;
    std::string output;
};

ToolRun run(const std::string& arguments) {
    // The command goes through the shell, and 2>&1 folds error messages into `output` so the tests
    // can search one string.
    const std::string command = std::string(VEXA_TESTBED_PATH) + " " + arguments + " 2>&1";
    ToolRun r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) {
        return r;
    }
    char buffer[512];
    // fgets reads at most 511 characters at a time; appending each piece rebuilds lines longer
    // than the buffer.
    while (fgets(buffer, sizeof buffer, p)) {
        r.output += buffer;
    }
    const int status = pclose(p);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The product ID of the first vendor/product pair in the model's application-mode set, which
// dfu-util prints in its Found Runtime line.
uint16_t applicationProduct(ORV::VexaModelSlot slot) {
    return ORV::vexaApplicationModeSet(slot).pairs.front().second;
}

// Runs dfu-util -l under the testbed. The test expects location 0x02130000 to be listed as path
// "2-1.3", and the serial and API version given on the command line to show up.
TEST(VexaTestbedTool, DevicesAppearToAProgramRunUnderIt) {
    const ToolRun r = run("--device VexaDelta2@2.3 --device VexaEpsilon2@1.5,serial=EPS-7,"
                          "location=0x02130000 -- dfu-util -l");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find(fmt::format("Found Runtime: [35f1:{:04x}]",
                                        applicationProduct(ORV::VexaModelSlot::VexaDelta2))),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("path=\"2-1.3\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("serial=\"EPS-7\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("VexaEpsilon2 API 1.5"), std::string::npos) << r.output;
}

TEST(VexaTestbedTool, DevicesStartInDfuModeWithTheirOptions) {
    const ToolRun r = run("--device VexaAlpha,mode=dfu,busy-polls=2,location=0x01500000 -- "
                          "dfu-util -l");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const uint16_t dfuProduct =
        ORV::vexaDfuModeSet(ORV::VexaModelSlot::VexaAlpha).pairs.front().second;
    EXPECT_NE(r.output.find(fmt::format("Found DFU: [{:04x}:{:04x}]", 0x35f2, dfuProduct)),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("in DFU mode"), std::string::npos) << r.output;

    const ToolRun help = run("--help");
    EXPECT_EQ(help.exitCode, 0) << help.output;
    // The help text must document the DFU option keys with their allowed values.
    for (const char* key : {"mode=app|dfu", "busy-polls=N", "come-back=yes|no|wrong-mode"}) {
        EXPECT_NE(help.output.find(key), std::string::npos) << key << "\n" << help.output;
    }
}

TEST(VexaTestbedTool, ExitCodesAndErrors) {
    struct Case {
        const char* arguments;
        int exitCode;
        const char* says;
    };
    // The cases cover an exit code passed through from the program (7), 2 for an argument the tool
    // refuses, 1 for a location that is unusable or already taken, and 127 when the program cannot
    // run. The empty `says` matches any output.
    const Case cases[] = {
        {"--device VexaDelta2 -- sh -c 'exit 7'", 7, ""},
        {"--device NoSuchModel -- true", 2, "unknown model"},
        {"--device VexaDelta2@9.9 -- true", 2, "no API version 9.9"},
        {"--device VexaDelta2,colour=red -- true", 2, "unknown device option"},
        {"--device VexaDelta2,mode=boot -- true", 2, "mode must be app or dfu"},
        {"--device VexaDelta2,location=0x00100000 -- true", 1, "names no port"},
        {"--device VexaDelta2,location=0x01100000 --device VexaEpsilon2,location=0x01100000 "
         "-- true",
         1, "is taken"},
        {"--device VexaDelta2 -- /nonexistent/program", 127, "cannot run"},
        {"--list-models", 0, "VexaDelta2"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.arguments);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.arguments << "\n" << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << c.arguments << "\n" << r.output;
    }
}

} // namespace
