#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vexa::host {

// Where a running vexad can be reached. The daemon writes it to a file of the user's runtime
// directory while it serves, so that vexactl finds it and goes through it instead of opening
// the devices itself:
//   $XDG_RUNTIME_DIR/vexad/endpoint.json  {"host": "127.0.0.1", "port": 7419, "pid": 1234}
// The directory belongs to the user alone (mode 0700), as the runtime directory itself.
struct DaemonEndpoint {
    std::string host = "127.0.0.1";
    int port = 0;
    pid_t pid = 0;
};

// The file's path; nothing when XDG_RUNTIME_DIR is not set (no per-user runtime directory,
// so no daemon to find).
std::optional<std::filesystem::path> daemonEndpointPath();

// The endpoint in the file, when the file exists, belongs to this user and names a process
// that still runs. A stale file (a daemon that died) reads as nothing.
std::optional<DaemonEndpoint> readDaemonEndpoint();

// Writes the file (atomically, directory created with mode 0700). Returns false, and writes
// nothing, when there is no runtime directory or it cannot be written.
bool writeDaemonEndpoint(const DaemonEndpoint& endpoint, std::string& error);

// Removes the file if it still names `pid` (a second daemon may have replaced it).
void removeDaemonEndpoint(pid_t pid);

} // namespace vexa::host
