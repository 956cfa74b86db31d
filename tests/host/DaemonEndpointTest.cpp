// Where vexad keeps its socket and endpoint file: the user's runtime directory, or
// /run/user/UID without XDG_RUNTIME_DIR, and a clear error when there is neither; a directory
// of the user's alone; an endpoint file read only when it names a socket and a live process.
#include <VexaHost/DaemonEndpoint.h>
#include <VexaHost/Error.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::host {
namespace {

namespace fs = std::filesystem;

// Sets XDG_RUNTIME_DIR (or unsets it, with nothing) for one test.
class RuntimeVariable {
public:
    // Saves the current value before changing it so the destructor can restore it. If the variable
    // was absent, it is unset again afterwards.
    explicit RuntimeVariable(const std::optional<std::string>& value) {
        if (const char* previous = std::getenv("XDG_RUNTIME_DIR")) {
            previous_ = previous;
        }
        if (value) {
            ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    ~RuntimeVariable() {
        if (previous_) {
            ::setenv("XDG_RUNTIME_DIR", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }

private:
    std::optional<std::string> previous_;
};

// Each test gets a fresh directory under the system temp path, named by process id so concurrent
// test processes do not share it. Its permissions are set to owner-only.
class DaemonEndpointTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = fs::temp_directory_path() / ("vexa-runtime-" + std::to_string(::getpid()));
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
    }
    // Removes everything the test wrote, endpoint files included.
    void TearDown() override { fs::remove_all(runtime_); }

    fs::path runtime_;
};

TEST_F(DaemonEndpointTest, RuntimeDirectoryComesFromTheVariableOrTheUsersRunDirectory) {
    {
        // The inner scopes let each RuntimeVariable restore the environment before the next case
        // sets it.
        const RuntimeVariable set(runtime_.string());
        EXPECT_EQ(userRuntimeDirectory(), runtime_);
        EXPECT_EQ(defaultDaemonSocketPath(), runtime_ / "vexad" / "api.sock");
    }
    {
        // A relative value is refused with Error. daemonEndpointPath then reports no path instead
        // of throwing.
        const RuntimeVariable relative(std::string("relative/dir"));
        EXPECT_THROW(userRuntimeDirectory(), Error);
        EXPECT_FALSE(daemonEndpointPath());
    }
    const RuntimeVariable unset(std::nullopt);
    // The expected result depends on the machine. If /run/user/UID exists it must be chosen;
    // otherwise the error must be FileError and name both the variable and that path.
    const fs::path fallback = fs::path("/run/user") / std::to_string(::getuid());
    if (fs::is_directory(fallback)) {
        EXPECT_EQ(userRuntimeDirectory(), fallback);
    } else {
        try {
            userRuntimeDirectory();
            ADD_FAILURE() << "no runtime directory, and no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), ErrorCode::FileError);
            EXPECT_NE(std::string(e.what()).find("XDG_RUNTIME_DIR is not set and " +
                                                 fallback.string() + " does not exist"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(daemonEndpointPath());
    }
}

TEST_F(DaemonEndpointTest, DaemonDirectoryIsTheUsersAlone) {
    const RuntimeVariable set(runtime_.string());
    const auto directory = daemonDirectory();
    struct stat info {};
    // Masking st_mode with 0777 drops the file-type bits and leaves only the permission bits.
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Opened by someone: closed again.
    ::chmod(directory.c_str(), 0755);
    // A second call must narrow the widened 0755 back to 0700.
    daemonDirectory();
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // Only root can give the directory to another uid, so this part runs only as root.
    if (::geteuid() == 0) {
        // Another account's directory is never used.
        ASSERT_EQ(::chown(directory.c_str(), 65534, 65534), 0);
        EXPECT_THROW(daemonDirectory(), Error);
        std::string error;
        // writeDaemonEndpoint reports failure through its result and the error string rather than
        // by throwing.
        EXPECT_FALSE(writeDaemonEndpoint({"/x/api.sock", "127.0.0.1", 7419, ::getpid()}, error));
        EXPECT_NE(error.find("belongs to uid 65534"), std::string::npos) << error;
    }
}

TEST_F(DaemonEndpointTest, EndpointIsReadOnlyWhenItNamesASocketAndALiveProcess) {
    const RuntimeVariable set(runtime_.string());
    std::string error;
    // The fields are socket path, host, port and pid. This process's own pid serves as the live
    // process.
    ASSERT_TRUE(
        writeDaemonEndpoint({runtime_ / "vexad/api.sock", "127.0.0.1", 7419, ::getpid()}, error))
        << error;
    const auto endpoint = readDaemonEndpoint();
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->socket, runtime_ / "vexad/api.sock");
    EXPECT_EQ(endpoint->port, 7419);

    const auto path = *daemonEndpointPath();
    const auto pid = std::to_string(::getpid());
    // Each document breaks exactly one rule: it has no socket, its socket path is relative, or its
    // pid is 0.
    for (const std::string& document :
         {R"({"host": "127.0.0.1", "port": 7419, "pid": )" + pid + "}", // a port alone
          R"({"socket": "relative.sock", "host": "127.0.0.1", "port": 7419, "pid": )" + pid + "}",
          std::string(
              R"({"socket": "/x/api.sock", "host": "127.0.0.1", "port": 7419, "pid": 0})")}) {
        std::ofstream(path) << document;
        EXPECT_FALSE(readDaemonEndpoint()) << document;
    }
    // Removes the endpoint file written under this process's pid.
    removeDaemonEndpoint(::getpid());
}

} // namespace
} // namespace vexa::host
