// The web interface in headless Chromium against a daemon on emulated devices: the page
// lists them, a fader moved by keyboard changes the device, a `vexactl set` shows up on the
// page, meters move, and an unplugged device leaves the page and comes back. The page is
// driven by VexadPageDriver.py (Selenium); this test runs the daemon and plays the bus.
#include "tools/vexad/DaemonFixture.h"
#include <VexaHost/DaemonEndpoint.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>

// posix_spawnp is given this environment so the driver inherits PATH and the XDG_RUNTIME_DIR set
// in SetUp.
extern char** environ;

namespace vexad::test {
namespace {

// Debian's Python carries python3-selenium; a Python of its own in PATH may not.
std::string python() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Splits PATH at each colon and tests every directory in turn. With "/usr/bin:/bin" it tries
// /usr/bin/chromium and then /bin/chromium; an unset or empty PATH gives false.
bool onPath(const char* name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        if (std::filesystem::exists(std::filesystem::path(rest.substr(0, colon)) / name)) {
            return true;
        }
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return false;
}

class VexadBrowserTest : public DaemonFixture {
protected:
    // XDG_RUNTIME_DIR points at a private per-process directory before the daemon starts, so the
    // daemon and the endpoint file written below use it. The endpoint records the loopback
    // address, the daemon's port and this process id.
    void SetUp() override {
        if (!onPath("chromium") || !onPath("chromedriver")) {
            GTEST_SKIP() << "chromium and chromium-driver are not installed (apt-get install "
                            "chromium chromium-driver python3-selenium): the web interface is "
                            "not tested in a browser";
        }
        runtime_ = std::filesystem::temp_directory_path() /
                   ("vexad-browser-" + std::to_string(::getpid()));
        std::filesystem::create_directories(runtime_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        DaemonFixture::SetUp();
        std::string error;
        ASSERT_TRUE(
            vexa::host::writeDaemonEndpoint({"127.0.0.1", daemon_->port(), ::getpid()}, error));
    }
    // gtest still calls TearDown after GTEST_SKIP in SetUp. runtime_ is then empty, and nothing
    // that was never started is removed.
    void TearDown() override {
        if (!runtime_.empty()) {
            vexa::host::removeDaemonEndpoint(::getpid());
            DaemonFixture::TearDown();
            std::filesystem::remove_all(runtime_);
        }
    }

    std::filesystem::path runtime_;
};

TEST_F(VexadBrowserTest, ThePageFollowsTheDeviceBothWays) {
    // toChild becomes the driver's stdin and fromChild its stdout. The child closes the ends it
    // does not use, so each side sees end of file when the other exits.
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    const auto interpreter = python();
    const std::string url = "http://127.0.0.1:" + std::to_string(daemon_->port()) + "/";
    const char* screenshots = std::getenv("VEXAD_SCREENSHOTS");
    std::vector<std::string> args = {interpreter, VEXAD_PAGE_DRIVER, "--url",
                                     url,         "--serial",        kDeltaSerial,
                                     "--vexactl", VEXACTL_PATH,      "--control"};
    if (screenshots != nullptr) {
        args.insert(args.end(), {"--screenshots", screenshots});
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The parent then closes its copies of the child's ends. Otherwise fgets below would never see
    // end of file after the driver exits.
    pid_t child = 0;
    const int spawned =
        posix_spawnp(&child, interpreter.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    ASSERT_EQ(spawned, 0);

    // The driver asks for the bus to change, one line at a time.
    FILE* requests = ::fdopen(fromChild[0], "r");
    char line[256];
    std::vector<std::string> asked;
    // Every line is recorded, but only "unplug" and "plug" get an "ok" or "no" reply. Other lines
    // such as "done" are only recorded, and the loop ends when the driver closes its stdout.
    while (std::fgets(line, sizeof line, requests) != nullptr) {
        const std::string request = std::string(line).substr(0, std::strcspn(line, "\n"));
        asked.push_back(request);
        bool done = false;
        if (request == "unplug") {
            done = bus_->unplug(deltaId_);
        } else if (request == "plug") {
            // plug returns the new bus id, and 0 means the device could not be plugged back.
            deltaId_ = bus_->plug(delta_);
            done = deltaId_ != 0;
        } else {
            continue;
        }
        const std::string answer = done ? "ok\n" : "no\n";
        ASSERT_EQ(::write(toChild[1], answer.data(), answer.size()),
                  static_cast<ssize_t>(answer.size()));
    }
    std::fclose(requests);
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit status 77 is the driver's signal that no browser could be started, so the test is
    // skipped rather than failed.
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "the page driver could not run a browser (see its message above)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the page driver failed (see its message above)";
    // The driver must ask for exactly one unplug, then one plug, and finish with "done".
    EXPECT_EQ(asked, (std::vector<std::string>{"unplug", "plug", "done"}));
}

} // namespace
} // namespace vexad::test
