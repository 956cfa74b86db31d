#pragma once

// Runs a small Python program as the account "nobody" (`runuser`), for tests that show what
// another local account gets from the daemon. Only root can switch accounts: callers skip
// without it.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace vexad::test {

inline constexpr uid_t kNobody = 65534;

inline bool canSwitchAccounts() {
    return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/runuser") &&
           std::filesystem::exists("/usr/bin/python3");
}

// A directory every account may write to, removed with the object.
class SharedDirectory {
public:
    SharedDirectory() {
        path_ = std::filesystem::temp_directory_path() /
                ("vexad-shared-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
        std::filesystem::create_directories(path_);
        std::filesystem::permissions(path_, std::filesystem::perms::all);
    }
    ~SharedDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    static inline int count_ = 0;
};

// Runs `program` (Python source) as nobody with `arguments` and returns its standard output;
// with `background`, starts it and returns at once.
inline std::string runAsNobody(const SharedDirectory& directory, const std::string& program,
                               const std::string& arguments, bool background = false) {
    static int scripts = 0;
    const auto script = directory.path() / ("script" + std::to_string(++scripts) + ".py");
    std::ofstream(script) << program;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::others_read |
                                             std::filesystem::perms::group_read);
    const std::string command = "/usr/sbin/runuser -u nobody -- /usr/bin/python3 " +
                                script.string() + " " + arguments +
                                (background ? " >/dev/null 2>&1 &" : " 2>&1");
    if (background) {
        return std::system(command.c_str()) == 0 ? std::string() : std::string("failed");
    }
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            output.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return output;
}

// Waits until `path` exists and holds a line; its text.
inline std::string waitForFile(const std::filesystem::path& path,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream in(path);
        std::string line;
        if (std::getline(in, line) && !line.empty()) {
            return line;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

} // namespace vexad::test
