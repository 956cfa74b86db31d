#pragma once

#include "AcceptLoop.h"

#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>

namespace vexad {

// The daemon's Unix socket, where vexactl and scripts reach it: created with mode 0600 in the
// user's own directory, and every connection whose peer (SO_PEERCRED) is another user closed
// before a byte is read.
class UnixSocketListener {
public:
    UnixSocketListener() = default;
    ~UnixSocketListener();
    UnixSocketListener(const UnixSocketListener&) = delete;
    UnixSocketListener& operator=(const UnixSocketListener&) = delete;

    // Creates and binds the socket at `path`; false with the reason when another daemon
    // answers there or the path cannot be used. A socket file nobody answers on (a daemon
    // that died) is replaced.
    bool bind(const std::filesystem::path& path, std::string& error);
    // Accepts until stop(), passing each connection of this user to `serve` (which owns the
    // descriptor from then on). Call after bind().
    void run(const std::function<void(int fd, uid_t uid, pid_t pid)>& serve);
    // Ends run() and removes the socket file.
    void stop();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
    AcceptLoop loop_;
};

} // namespace vexad
