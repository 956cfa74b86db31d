#pragma once

#include "AcceptLoop.h"

#include <functional>
#include <string>
#include <sys/types.h>

namespace vexad {

// The daemon's TCP listener, for the browser. Each accepted connection is looked up in the
// kernel's socket table before a byte of it is read: one whose other end is not a socket of
// the daemon's user on this machine is closed and logged.
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds `host`:`port` (0: any free port). False with the reason when it cannot; a port
    // taken names its holder (uid and, where visible, the process).
    bool bind(const std::string& host, int port, std::string& error);
    int port() const { return port_; }
    // Accepts until stop(), passing each connection of this user to `serve`, which owns it.
    void run(const std::function<void(int fd, uid_t uid)>& serve);
    void stop();

private:
    int fd_ = -1;
    int port_ = 0;
    AcceptLoop loop_;
};

} // namespace vexad
