/*
 * Opens the daemon's TCP listening socket and runs an accept loop that hands on only connections
 * whose peer belongs to the daemon's own effective user. bind() resolves the host with
 * getaddrinfo, keeps the first resolved address that both binds and listens, and reads back the
 * port the kernel actually gave, which matters when port 0 asked for any free one. run() must
 * follow a successful bind(). It hands each accepted descriptor to the AcceptLoop callback, which
 * checks the peer's credentials before serve() sees it. stop() wakes that loop so run() can
 * return, and the destructor closes the listening descriptor.
 */
#include "TcpListener.h"

#include <VexaHost/PeerCredentials.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexad {

namespace {

// Builds the message for a port already in use. When the holder can be found, it is named and
// marked as this user (likely a second daemon) or another user. Otherwise the message only says
// the address cannot be used.
std::string takenBy(const std::string& host, int port) {
    const auto holder = vexa::host::tcpPortHolder(port);
    if (!holder) {
        return fmt::format("cannot listen on {}:{} (in use, or not an address of this machine)",
                           host, port);
    }
    return fmt::format("cannot listen on {}:{}: the port is taken by {}{}", host, port,
                       vexa::host::describePeer(holder->uid, holder->pid),
                       holder->uid == ::geteuid() ? " (this user: another vexad?)"
                                                  : " (another user)");
}

} // namespace

TcpListener::~TcpListener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool TcpListener::bind(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes getaddrinfo take the port text only as a number, never as a service
    // name.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        error = fmt::format("cannot listen on {}:{}: not an address of this machine", host, port);
        return false;
    }
    int lastError = 0;
    // Addresses are tried in resolver order, and the loop stops at the first one that binds and
    // listens. A failed socket() call does not update lastError, so only the errno of the last
    // failed bind or listen reaches the message.
    for (auto* candidate = found; candidate != nullptr && fd_ < 0; candidate = candidate->ai_next) {
        const int fd = ::socket(candidate->ai_family,
                                candidate->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            continue;
        }
        // SO_REUSEADDR lets a restarted daemon bind while connections of its previous instance
        // linger in TIME_WAIT. A port with a live listener still fails with EADDRINUSE.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        if (::bind(fd, candidate->ai_addr, candidate->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
            fd_ = fd;
        } else {
            lastError = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (fd_ < 0) {
        // EADDRINUSE gets the message naming the holder; every other failure reports the strerror
        // text of the last error.
        error = lastError == EADDRINUSE ? takenBy(host, port)
                                        : fmt::format("cannot listen on {}:{}: {}", host, port,
                                                      std::strerror(lastError));
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof(bound);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    // The bound address is read back so that a request for port 0 reports the port the kernel
    // chose. The address family decides which sockaddr layout holds the port.
    port_ =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    return true;
}

void TcpListener::run(const std::function<void(int, uid_t)>& serve) {
    if (fd_ < 0) {
        return;
    }
    // A connection whose credentials cannot be found, or whose uid differs from the daemon's, is
    // logged and closed here. serve() therefore only receives descriptors of this user, and it
    // owns them from then on.
    loop_.run(fd_, [&](int connection) {
        const auto owner = vexa::host::tcpPeerCredentials(connection);
        if (!owner || owner->uid != ::geteuid()) {
            spdlog::warn("refused a TCP connection from {}",
                         owner ? vexa::host::describePeer(owner->uid, owner->pid)
                               : std::string("outside this machine or of unknown owner"));
            ::close(connection);
            return;
        }
        serve(connection, owner->uid);
    });
}

// Only wakes the accept loop; the listening descriptor stays open until destruction.
void TcpListener::stop() {
    loop_.wake();
}

} // namespace vexad
