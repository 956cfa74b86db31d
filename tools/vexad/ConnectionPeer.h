#pragma once

#include <sys/types.h>

namespace vexad {

// Who sent the request being handled: the peer of its connection, checked when the connection
// was accepted and kept for the thread that serves it (a connection is served by one thread
// from its first byte to its last).
struct ConnectionPeer {
    enum class Transport { Tcp, UnixSocket };
    Transport transport = Transport::Tcp;
    uid_t uid = 0;
    pid_t pid = 0; // 0 when the kernel does not say (TCP)
};

// The peer of the connection this thread serves; nothing outside a connection.
const ConnectionPeer* currentPeer();

// Sets the thread's peer for as long as it lives.
class ConnectionPeerScope {
public:
    explicit ConnectionPeerScope(const ConnectionPeer& peer);
    ~ConnectionPeerScope();
    ConnectionPeerScope(const ConnectionPeerScope&) = delete;
    ConnectionPeerScope& operator=(const ConnectionPeerScope&) = delete;

private:
    const ConnectionPeer* previous_;
};

} // namespace vexad
