#include "tools/vexactl/FirmwareFiles.h"
#include "tools/vexactl/VexactlRun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs `program` with its own standard streams; standard output goes to `outFile` or the
// descriptor `outFd` when given.
VexactlRun runProgram(const char* program, const std::vector<std::string>& args,
                      const char* outFile = nullptr, int outFd = -1) {
    char dir[] = "/tmp/vexactl-test-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    const std::string outPath = std::string(dir) + "/out";
    const std::string errPath = std::string(dir) + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                         outFile ? outFile : outPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    VexactlRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
        ADD_FAILURE() << "cannot start " << program;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(outPath);
    run.err = slurp(errPath);
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    rmdir(dir);
    return run;
}

// The installed form of the tool: the real main().
VexactlRun runProcess(const std::vector<std::string>& args) {
    return runProgram(VEXACTL_PATH, args);
}

TEST(VexactlProcess, ResultsOnStandardOutputErrorsOnStandardError) {
    auto run = runProcess({"--emulate", "VexaDelta2@2.3", "--json", "list"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto devices = nlohmann::json::parse(run.out)["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["model"], "VexaDelta2");

    run =
        runProcess({"--json", "--emulate", "VexaDelta2@2.3", "set", "0", "/input/xlr1/gain", "-1"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    const auto error = nlohmann::json::parse(run.err);
    EXPECT_EQ(error["code"], "invalid-value");
    EXPECT_THAT(error["error"].get<std::string>(), ::testing::HasSubstr("is too small"));

    run = runProcess({"version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.out, ::testing::StartsWith("vexactl "));
}

// Output that cannot be written is a failure with a message, never a silent success or a
// death by SIGPIPE.
TEST(VexactlProcess, OutputThatCannotBeWrittenEndsWithExitOne) {
    auto run = runProgram(VEXACTL_PATH, {"--emulate", "VexaDelta2@2.3", "show", "0"}, "/dev/full");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr("cannot write to standard output: No space left"));

    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    close(pipeEnds[0]); // nobody reads
    run = runProgram(VEXACTL_PATH, {"--emulate", "VexaDelta2@2.3", "meters", "0"}, nullptr,
                     pipeEnds[1]);
    close(pipeEnds[1]);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, ::testing::HasSubstr("cannot write to standard output: Broken pipe"));
}

// A firmware file for the emulated VexaDelta2 (35f1:0120): an image with its header, 2.4.0,
// in a DFU suffix.
std::string delta2Firmware(const firmware_files::ScratchDirectory& scratch) {
    using namespace firmware_files;
    const auto path = scratch / "delta2.dfu";
    writeBytes(path, withSuffix(headerImage(0x35F1, 0x0120, {2, 4, 0}), 0x35F1, 0x0120, 0x0240));
    return path.string();
}

// A firmware update asks first; with nobody at a terminal to answer it writes nothing.
TEST(VexactlProcess, FirmwareUpdateWithoutATerminalNeedsYes) {
    firmware_files::ScratchDirectory scratch;
    const auto run = runProcess({"--json", "--emulate", "VexaDelta2", "fw", "update", "0",
                                 delta2Firmware(scratch), "--fallback"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    const auto error = nlohmann::json::parse(run.err);
    EXPECT_EQ(error["code"], "not-confirmed");
    EXPECT_THAT(error["error"].get<std::string>(), ::testing::HasSubstr("--yes"));
}

// On a terminal: the question, the answer typed, a bar redrawn in place, the new version.
TEST(VexactlProcess, FirmwareUpdateOnATerminalAsksAndDrawsAProgressBar) {
    firmware_files::ScratchDirectory scratch;
    const auto file = delta2Firmware(scratch);
    int master = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(VEXACTL_PATH, VEXACTL_PATH, "--emulate", "VexaDelta2", "fw", "update", "0",
              file.c_str(), "--fallback", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    bool answered = false;
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 60'000) <= 0) {
            ADD_FAILURE() << "no output for a minute; so far: " << seen;
            kill(pid, SIGKILL);
            break;
        }
        char buffer[4096];
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break; // the tool exited and the terminal closed
        }
        seen.append(buffer, static_cast<std::size_t>(n));
        if (!answered && seen.find("[y/N] ") != std::string::npos) {
            ASSERT_EQ(write(master, "y\n", 2), 2);
            answered = true;
        }
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    EXPECT_TRUE(answered) << seen;
    EXPECT_THAT(seen, ::testing::HasSubstr("Install firmware 2.4.0 from "));
    EXPECT_THAT(seen, ::testing::HasSubstr("\rdownload ["));
    EXPECT_THAT(seen, ::testing::HasSubstr("] 100%"));
    EXPECT_THAT(seen, ::testing::HasSubstr("now runs firmware 2.4.0 (was 1.0.0)"));
}

#ifdef VEXA_TESTBED_PATH
// The system's USB path itself (libudev listing and monitor, libusb transfers) under a
// umockdev testbed that carries an emulated device.
TEST(VexactlProcess, DrivesADeviceThroughTheLinuxUsbStack) {
    auto run = runProgram(VEXA_TESTBED_PATH,
                          {"--device", "VexaDelta2@2.3", "--", VEXACTL_PATH, "--json", "list"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto devices = nlohmann::json::parse(run.out)["devices"];
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0]["model"], "VexaDelta2");
    EXPECT_EQ(devices[0]["api"], "2.3");

    run = runProgram(VEXA_TESTBED_PATH, {"--device", "VexaDelta2@2.3", "--", VEXACTL_PATH, "set",
                                         "0", "/routing/mixer/crossfade", "33.3"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "/routing/mixer/crossfade  33.5%\n");
}

// Through the Linux USB stack: the download, the restart into DFU mode and back and the
// device's return, all as real devices do them; the file made by Debian's dfu-suffix.
TEST(VexactlProcess, UpdatesFirmwareThroughTheLinuxUsbStack) {
    using namespace firmware_files;
    if (dfuSuffixTool() == nullptr) {
        GTEST_SKIP() << "dfu-suffix (Debian's dfu-util) is not installed";
    }
    ScratchDirectory scratch;
    const auto path = scratch / "delta2.dfu";
    writeBytes(path, headerImage(0x35F1, 0x0120, {2, 4, 0}));
    ASSERT_TRUE(addSuffixWithDfuUtil(path, 0x35F1, 0x0120, 0x0240));
    const auto run =
        runProgram(VEXA_TESTBED_PATH, {"--device", "VexaDelta2@2.3", "--", VEXACTL_PATH, "fw",
                                       "update", "0", path.string(), "--fallback", "--yes"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("download: 100%"));
    EXPECT_THAT(run.out, ::testing::HasSubstr("now runs firmware 2.4.0 (was 1.0.0)"));
}

// A device whose node this user may not open: the list shows it with its state and the fix
// beside the devices that open, and ends with one permission error, as a command on that
// device does: in JSON one object with the code, the node and the hint.
TEST(VexactlProcess, ADeviceItMayNotOpenIsListedAndEndsInAPermissionError) {
    const std::vector<std::string> testbed{
        "--device", "VexaDelta2@2.3,serial=OPEN1,location=0x01200000",
        "--device", "VexaZeta,serial=LOCKED1,location=0x01300000,access=no",
        "--",       VEXACTL_PATH};
    struct Case {
        std::vector<std::string> args;
        const char* out;  // in standard output; empty: nothing
        const char* err;  // in standard error (text), or the JSON error's message
        const char* code; // the JSON error's code
    };
    const std::vector<Case> cases{
        {{"--json", "list"},
         "\"state\":\"no-permission\"",
         "no permission to open 1 device(s)",
         "no-permission"},
        {{"list"}, "no permission to open /dev/bus/usb/", "no permission to open 1 device(s)", ""},
        {{"--json", "show", "LOCKED1"},
         "",
         "no permission to open 1 device(s)",
         "permission-denied"},
        {{"show", "LOCKED1"}, "", "70-vexaapi.rules", ""},
    };
    for (const auto& c : cases) {
        auto args = testbed;
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = runProgram(VEXA_TESTBED_PATH, args);
        const auto name = ::testing::PrintToString(c.args);
        EXPECT_EQ(run.exitCode, 1) << name << run.err;
        if (*c.out != '\0') {
            EXPECT_THAT(run.out, ::testing::HasSubstr(c.out)) << name;
        }
        if (c.args.front() != "--json") {
            EXPECT_THAT(run.err, ::testing::HasSubstr(c.err)) << name;
            EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("warning"))) << name;
            continue;
        }
        // One error object and nothing else from the tool (the testbed announces its devices
        // on the same stream first).
        std::string toolErr;
        std::istringstream lines(run.err);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("vexa-testbed:", 0) != 0) {
                toolErr += line + "\n";
            }
        }
        ASSERT_EQ(std::count(toolErr.begin(), toolErr.end(), '\n'), 1) << name << run.err;
        const auto error = nlohmann::json::parse(toolErr);
        EXPECT_EQ(error["code"], c.code) << name;
        EXPECT_EQ(error["exit"], 1) << name;
        EXPECT_THAT(error["error"].get<std::string>(), ::testing::HasSubstr(c.err)) << name;
        EXPECT_THAT(error["node"].get<std::string>(), ::testing::StartsWith("/dev/bus/usb/"))
            << name;
        EXPECT_THAT(error["hint"].get<std::string>(), ::testing::HasSubstr("70-vexaapi.rules"))
            << name;
    }

    // The list itself: the device that opens, and the one that does not with its state.
    auto args = testbed;
    args.insert(args.end(), {"--json", "list"});
    const auto run = runProgram(VEXA_TESTBED_PATH, args);
    const auto devices = nlohmann::json::parse(run.out)["devices"];
    ASSERT_EQ(devices.size(), 2u) << run.out;
    EXPECT_EQ(devices[0]["serial"], "OPEN1");
    EXPECT_EQ(devices[0]["mode"], "APP");
    EXPECT_EQ(devices[1]["serial"], "LOCKED1");
    EXPECT_EQ(devices[1]["model"], "VexaZeta");
    EXPECT_EQ(devices[1]["state"], "no-permission");
    EXPECT_TRUE(devices[1]["index"].is_null());
    EXPECT_THAT(devices[1]["error"].get<std::string>(), ::testing::HasSubstr("70-vexaapi.rules"));
}

// With the kernel's audio driver bound (the default), vexactl works beside it: the session
// uses vendor requests and the DFU interface only.
TEST(VexactlProcess, WorksBesideTheKernelsAudioDriver) {
    for (const char* driver : {"audio-driver=yes", "audio-driver=no"}) {
        SCOPED_TRACE(driver);
        auto run = runProgram(VEXA_TESTBED_PATH,
                              {"--device", std::string("VexaDelta2@2.3,") + driver, "--",
                               VEXACTL_PATH, "get", "0", "/routing/mixer/crossfade"});
        EXPECT_EQ(run.exitCode, 0) << run.err;
    }
}
#endif

} // namespace
