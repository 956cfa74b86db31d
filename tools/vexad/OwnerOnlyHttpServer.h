#pragma once

#include "ConnectionPeer.h"

#include <httplib.h>

#include <atomic>

namespace vexad {

// The routes and HTTP handling of the daemon, serving connections that its own listeners
// accepted and checked (TcpListener, UnixSocketListener): the library's listener would read
// a connection before anything could tell whose it is. The handlers see who sent the
// request through currentPeer().
class OwnerOnlyHttpServer : public httplib::Server {
public:
    OwnerOnlyHttpServer();

    // Serves one connection, whose peer is known, until it ends or closeConnections(); closes
    // it.
    void serveConnection(int fd, const ConnectionPeer& peer);
    // Ends the connections between their requests; a request under way is answered first.
    void closeConnections();

private:
    std::atomic<bool> closing_{false};
};

} // namespace vexad
