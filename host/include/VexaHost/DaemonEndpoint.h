#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>

namespace vexa::host {

// Where a running vexad can be reached. The daemon writes it to a file of the user's runtime
// directory while it serves, so that vexactl finds it and goes through it instead of opening
// the devices itself:
//   RUNTIME/vexad/endpoint.json
//   {"socket": "RUNTIME/vexad/api.sock", "host": "127.0.0.1", "port": 7419, "pid": 1234}
// Programs speak to the daemon over the Unix socket (mode 0600), whose peer the kernel names,
// never over the TCP port, which serves the browser. The directory belongs to the user alone
// (mode 0700), as the runtime directory itself.
struct DaemonEndpoint {
    std::filesystem::path socket;
    std::string host = "127.0.0.1";
    int port = 0;
    pid_t pid = 0;
};

// The user's runtime directory: $XDG_RUNTIME_DIR, or /run/user/UID when the variable is not
// set. Error file-error, saying so, when neither exists.
std::filesystem::path userRuntimeDirectory();

// RUNTIME/vexad, created (mode 0700) when missing; Error when it cannot be, or when it
// belongs to another user or others may enter it.
std::filesystem::path daemonDirectory();

// RUNTIME/vexad/api.sock.
std::filesystem::path defaultDaemonSocketPath();

// The endpoint file's path; nothing when there is no runtime directory (so no daemon to find).
std::optional<std::filesystem::path> daemonEndpointPath();

// The endpoint in the file, when the file exists, belongs to this user and names a socket and
// a process that still runs. A stale file (a daemon that died) reads as nothing.
std::optional<DaemonEndpoint> readDaemonEndpoint();

// Writes the file (atomically, into daemonDirectory()). Returns false, and writes nothing,
// when there is no runtime directory or it cannot be written.
bool writeDaemonEndpoint(const DaemonEndpoint& endpoint, std::string& error);

// Removes the file if it still names `pid` (a second daemon may have replaced it).
void removeDaemonEndpoint(pid_t pid);

} // namespace vexa::host
