#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace vexa::host {

// Who is at the other end of a local connection, as the kernel says: a Unix socket's peer
// (SO_PEERCRED, taken when it connected) or, for a TCP connection between two sockets of this
// machine, the owner of the peer's socket in the kernel's socket table (NETLINK_SOCK_DIAG, as
// `ss -e` shows it). vexad serves its own user alone and vexactl talks to its user's daemon
// alone; both decide by these numbers before a byte of a request is read or sent.
struct PeerCredentials {
    uid_t uid = 0;
    // Zero when the kernel does not say (a TCP peer: the socket table names no process).
    pid_t pid = 0;
};

// The peer of a connected Unix socket.
std::optional<PeerCredentials> unixPeerCredentials(int fd);

// The owner of the local socket at the other end of the accepted or connected TCP socket
// `fd`; nothing when the peer is not a socket of this machine or the lookup fails.
std::optional<PeerCredentials> tcpPeerCredentials(int fd);

// The owner of the socket listening on TCP `port` (any local address), and a process that
// holds it when one is visible (/proc shows another user's descriptors only to root).
struct PortHolder {
    uid_t uid = 0;
    pid_t pid = 0;
    std::string program;
};
std::optional<PortHolder> tcpPortHolder(int port);

// "uid 1000 (pid 1234, vexactl)", with what is known.
std::string describePeer(uid_t uid, pid_t pid);
// The program that runs under `pid` (/proc/PID/comm); empty when not visible.
std::string programOf(pid_t pid);

} // namespace vexa::host
