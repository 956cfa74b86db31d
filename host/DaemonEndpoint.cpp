#include <VexaHost/DaemonEndpoint.h>

#include <VexaHost/Error.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vexa::host {

namespace {

bool ownedByMe(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::getuid();
}

// A process of this user runs under `pid`. One that may not be signalled (EPERM) belongs to
// another user: the daemon that wrote the file is gone and its number was reused, and the
// port it named may now be anyone's, so the file is stale.
bool processRuns(pid_t pid) {
    return pid > 0 && ::kill(pid, 0) == 0;
}

} // namespace

std::filesystem::path userRuntimeDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') {
        if (runtime[0] != '/') {
            throw Error(ErrorCode::FileError,
                        fmt::format("XDG_RUNTIME_DIR is \"{}\", not an absolute path", runtime));
        }
        return runtime;
    }
    const auto fallback = std::filesystem::path("/run/user") / std::to_string(::getuid());
    struct stat info {};
    if (::stat(fallback.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw Error(ErrorCode::FileError,
                    fmt::format("no runtime directory: XDG_RUNTIME_DIR is not set and {} does not "
                                "exist (log in through a session manager, or set "
                                "XDG_RUNTIME_DIR to a directory of your own)",
                                fallback.string()));
    }
    return fallback;
}

std::filesystem::path daemonDirectory() {
    const auto directory = userRuntimeDirectory() / "vexad";
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error(ErrorCode::FileError,
                    fmt::format("cannot create {}: {}", directory.string(), std::strerror(errno)));
    }
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        throw Error(ErrorCode::FileError, fmt::format("{} is not a directory", directory.string()));
    }
    if (info.st_uid != ::getuid()) {
        throw Error(
            ErrorCode::PermissionDenied,
            fmt::format("{} belongs to uid {}, not to this user", directory.string(), info.st_uid));
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
        throw Error(ErrorCode::PermissionDenied,
                    fmt::format("{} is open to other users and cannot be closed: {}",
                                directory.string(), std::strerror(errno)));
    }
    return directory;
}

std::filesystem::path defaultDaemonSocketPath() {
    return userRuntimeDirectory() / "vexad" / "api.sock";
}

std::optional<std::filesystem::path> daemonEndpointPath() {
    try {
        return userRuntimeDirectory() / "vexad" / "endpoint.json";
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<DaemonEndpoint> readDaemonEndpoint() {
    const auto path = daemonEndpointPath();
    if (!path || !ownedByMe(path->parent_path()) || !ownedByMe(*path)) {
        return std::nullopt;
    }
    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        const auto document = nlohmann::json::parse(text.str());
        DaemonEndpoint endpoint;
        endpoint.socket = document.at("socket").get<std::string>();
        endpoint.host = document.at("host").get<std::string>();
        endpoint.port = document.at("port").get<int>();
        endpoint.pid = document.at("pid").get<pid_t>();
        if (!endpoint.socket.is_absolute() || endpoint.port < 0 || endpoint.port > 65535 ||
            !processRuns(endpoint.pid)) {
            return std::nullopt;
        }
        return endpoint;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writeDaemonEndpoint(const DaemonEndpoint& endpoint, std::string& error) {
    std::filesystem::path directory;
    try {
        directory = daemonDirectory();
    } catch (const Error& e) {
        error = e.what();
        return false;
    }
    const auto path = directory / "endpoint.json";
    const nlohmann::json document = {{"socket", endpoint.socket.string()},
                                     {"host", endpoint.host},
                                     {"port", endpoint.port},
                                     {"pid", endpoint.pid}};
    const auto temporary = directory / ("endpoint.json." + std::to_string(::getpid()));
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << document.dump() << "\n";
        if (!out.flush()) {
            error = temporary.string() + ": cannot write";
            std::filesystem::remove(temporary);
            return false;
        }
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        std::filesystem::remove(temporary);
        return false;
    }
    return true;
}

void removeDaemonEndpoint(pid_t pid) {
    const auto path = daemonEndpointPath();
    if (!path) {
        return;
    }
    std::ifstream in(*path);
    std::stringstream text;
    text << in.rdbuf();
    try {
        if (nlohmann::json::parse(text.str()).at("pid").get<pid_t>() == pid) {
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
        }
    } catch (const std::exception&) {
    }
}

} // namespace vexa::host
