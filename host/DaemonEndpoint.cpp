/*
 * Keeps a small JSON file under the user's runtime directory that names the host, port and process
 * id of a running daemon. writeDaemonEndpoint creates a private directory and writes the document
 * to a per-process temporary file, then renames it over the endpoint file, so a reader never sees
 * a half-written file. readDaemonEndpoint accepts the file only when it and its directory belong
 * to this user, the port lies in 1..65535 and the named process still runs. removeDaemonEndpoint
 * deletes the file only when it names the given pid.
 */
#include <VexaHost/DaemonEndpoint.h>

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
    // lstat does not follow a symbolic link, so a link is judged by its own owner, not its
    // target's.
    return ::lstat(path.c_str(), &info) == 0 && info.st_uid == ::getuid();
}

// A process of this user runs under `pid`. One that may not be signalled (EPERM) belongs to
// another user: the daemon that wrote the file is gone and its number was reused, and the
// port it named may now be anyone's, so the file is stale.
bool processRuns(pid_t pid) {
    // Signal 0 only tests delivery. Zero and negative ids are rejected first, because kill would
    // address a process group for them.
    return pid > 0 && ::kill(pid, 0) == 0;
}

} // namespace

std::optional<std::filesystem::path> daemonEndpointPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An unset or relative runtime directory gives no path, and every caller then gives up.
    if (runtime == nullptr || runtime[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(runtime) / "vexad" / "endpoint.json";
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
        endpoint.host = document.at("host").get<std::string>();
        endpoint.port = document.at("port").get<int>();
        endpoint.pid = document.at("pid").get<pid_t>();
        // A port of 0 or 70000, or a pid whose process is gone, discards the file.
        if (endpoint.port <= 0 || endpoint.port > 65535 || !processRuns(endpoint.pid)) {
            return std::nullopt;
        }
        return endpoint;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writeDaemonEndpoint(const DaemonEndpoint& endpoint, std::string& error) {
    const auto path = daemonEndpointPath();
    if (!path) {
        error = "XDG_RUNTIME_DIR is not set";
        return false;
    }
    const auto directory = path->parent_path();
    // EEXIST lets an existing directory through; its owner is checked next.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        error = directory.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!ownedByMe(directory)) {
        error = directory.string() + " belongs to another user";
        return false;
    }
    ::chmod(directory.c_str(), 0700);
    const nlohmann::json document = {
        {"host", endpoint.host}, {"port", endpoint.port}, {"pid", endpoint.pid}};
    // The pid suffix keeps writers in different processes off the same temporary file.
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
    // Same directory, so the rename replaces the endpoint file in one step.
    if (::rename(temporary.c_str(), path->c_str()) != 0) {
        error = path->string() + ": " + std::strerror(errno);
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
        // Only the file this pid wrote is removed, so a daemon that exits after another has taken
        // over leaves the newer file. An unreadable or malformed file is left alone.
        if (nlohmann::json::parse(text.str()).at("pid").get<pid_t>() == pid) {
            std::error_code ignored;
            std::filesystem::remove(*path, ignored);
        }
    } catch (const std::exception&) {
    }
}

} // namespace vexa::host
