/*
 * Finds who is at the other end of a local connection, or who listens on a TCP port. A Unix
 * socket's peer comes from SO_PEERCRED. A TCP peer is looked up through the kernel's sock_diag
 * netlink interface by asking for the socket whose source is the peer's address and whose
 * destination is ours; that gives a uid but no pid. A port holder is found by dumping listening
 * TCP sockets, IPv4 first and then IPv6. Its pid comes from scanning /proc for the socket's inode,
 * and programOf then reads the process name. Each query opens its own DiagSocket and calls send
 * once, then receive.
 */
#include <VexaHost/PeerCredentials.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

namespace vexa::host {

namespace {

// A netlink socket of the sock_diag family, closed when it goes out of scope.
class DiagSocket {
public:
    // If the socket cannot be opened, fd_ stays negative: send then returns false, recv fails so
    // receive returns false, and the destructor closes nothing.
    DiagSocket() : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)) {
        if (fd_ >= 0) {
            // The kernel answers at once; a reply that never comes must not hold a connection.
            timeval wait{1, 0};
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        }
    }
    ~DiagSocket() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    DiagSocket(const DiagSocket&) = delete;
    DiagSocket& operator=(const DiagSocket&) = delete;

    // Sends one request to the kernel (nl_pid 0 in the zeroed address) with NLM_F_REQUEST plus
    // `flags`, such as NLM_F_DUMP to list every matching socket. Returns true only if the whole
    // message went out in one sendto.
    bool send(const inet_diag_req_v2& request, uint16_t flags) const {
        struct {
            nlmsghdr header;
            inet_diag_req_v2 request;
        } message{};
        // The length covers the header and the request together, because the request follows the
        // header in the same struct.
        message.header.nlmsg_len = sizeof(message);
        message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        message.header.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
        message.request = request;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return fd_ >= 0 &&
               ::sendto(fd_, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof(kernel)) == static_cast<ssize_t>(sizeof(message));
    }

    // Calls `onSocket` for each socket the answer lists, until it returns false or the answer
    // ends (a dump ends with NLMSG_DONE, a lookup after its one message); false when the
    // kernel refused the request or did not answer.
    template <typename OnSocket> bool receive(bool dump, OnSocket onSocket) const {
        // Aligned so that headers can be read in place. A dump may pack several messages into one
        // datagram.
        alignas(nlmsghdr) char buffer[16384];
        for (;;) {
            const ssize_t length = ::recv(fd_, buffer, sizeof(buffer), 0);
            // Zero bytes, an error, or the one-second receive timeout all end the answer with
            // false.
            if (length <= 0) {
                return false;
            }
            const auto received = static_cast<std::size_t>(length);
            std::size_t offset = 0;
            while (offset + sizeof(nlmsghdr) <= received) {
                const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
                // A length shorter than a header, or one that runs past the received bytes, would
                // lead outside the buffer, so the whole answer is dropped.
                if (header->nlmsg_len < sizeof(nlmsghdr) || offset + header->nlmsg_len > received) {
                    return false;
                }
                if (header->nlmsg_type == NLMSG_DONE) {
                    return true;
                }
                if (header->nlmsg_type == NLMSG_ERROR) {
                    return false;
                }
                // Messages too short to hold an inet_diag_msg are skipped. The payload is copied
                // out rather than cast, so its alignment does not matter.
                if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    inet_diag_msg socket{};
                    std::memcpy(&socket, buffer + offset + NLMSG_HDRLEN, sizeof(socket));
                    if (!onSocket(socket)) {
                        return true;
                    }
                }
                // The next message starts at this length rounded up to NLMSG_ALIGNTO (4 bytes);
                // for example, 78 becomes 80.
                offset += NLMSG_ALIGN(header->nlmsg_len);
            }
            // A lookup's answer is a single datagram, so only a dump goes back to recv for more,
            // until NLMSG_DONE.
            if (!dump) {
                return true;
            }
        }
    }

private:
    int fd_;
};

// Address and port of a socket address, in the form inet_diag takes them.
bool fillEndpoint(const sockaddr_storage& address, __be16& port, __be32 (&ip)[4]) {
    // IPv4 fills only ip[0], in network order, and the caller's zeroed request keeps the other
    // three words at zero. Any other family returns false.
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        port = v4.sin_port;
        ip[0] = v4.sin_addr.s_addr;
        return true;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        port = v6.sin6_port;
        std::memcpy(ip, &v6.sin6_addr, sizeof(v6.sin6_addr));
        return true;
    }
    return false;
}

// The inode of a socket descriptor's target "socket:[INODE]".
std::optional<ino_t> socketInode(const std::filesystem::path& link) {
    // read_symlink reports failure through `error` instead of throwing. A target without the
    // prefix, such as a pipe or a file, is not a socket.
    std::error_code error;
    const auto target = std::filesystem::read_symlink(link, error).string();
    if (error || target.rfind("socket:[", 0) != 0) {
        return std::nullopt;
    }
    // Parses the digits after the 8-character prefix; strtoull stops at the closing bracket.
    return static_cast<ino_t>(std::strtoull(target.c_str() + 8, nullptr, 10));
}

// A process whose descriptors hold the socket `inode`, among those /proc lets us see.
pid_t processHolding(ino_t inode) {
    std::error_code error;
    // Errors go to the error codes instead of being thrown, and a process whose fd directory
    // cannot be read is passed over. Only entries whose names are all digits are processes. The
    // first match wins; 0 means no visible process holds the socket.
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code unreadable;
        for (const auto& fd :
             std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            if (socketInode(fd.path()) == inode) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
    }
    return 0;
}

} // namespace

// The size check rejects a reply that did not fill a whole ucred.
std::optional<PeerCredentials> unixPeerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials)) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.uid, credentials.pid};
}

// Works only for a peer on this host: a remote peer has no socket here, so the kernel's answer is
// an error and the result stays empty. The pid is always 0, because sock_diag names an owner uid
// and no process.
std::optional<PeerCredentials> tcpPeerCredentials(int fd) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof(local);
    socklen_t peerLength = sizeof(peer);
    // Both ends must share one family, because a single request carries the addresses of both.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
        local.ss_family != peer.ss_family) {
        return std::nullopt;
    }
    // The peer's socket, seen from its side: its address is the source, ours the destination.
    inet_diag_req_v2 request{};
    request.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    request.sdiag_protocol = IPPROTO_TCP;
    // Asks for every state, so a peer in any TCP state matches. With no cookie, the kernel matches
    // by addresses and ports alone.
    request.idiag_states = ~0u;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!fillEndpoint(peer, request.id.idiag_sport, request.id.idiag_src) ||
        !fillEndpoint(local, request.id.idiag_dport, request.id.idiag_dst)) {
        return std::nullopt;
    }
    const DiagSocket diag;
    if (!diag.send(request, 0)) {
        return std::nullopt;
    }
    std::optional<PeerCredentials> owner;
    // The receive result is not checked, so `owner` stays empty on refusal or silence. Comparing
    // the ports confirms the reply is the socket that was asked for.
    diag.receive(false, [&](const inet_diag_msg& socket) {
        if (socket.id.idiag_sport == request.id.idiag_sport &&
            socket.id.idiag_dport == request.id.idiag_dport) {
            owner = PeerCredentials{socket.idiag_uid, 0};
            return false;
        }
        return true;
    });
    return owner;
}

// `port` is in host order. The first listener found wins, so when both families have one, the IPv4
// one is reported.
std::optional<PortHolder> tcpPortHolder(int port) {
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        // Sets only the LISTEN state bit (1 << 10), so connected sockets on the same port are not
        // listed.
        request.idiag_states = 1u << TCP_LISTEN;
        const DiagSocket diag;
        // A failed send moves on to the next family instead of giving up.
        if (!diag.send(request, NLM_F_DUMP)) {
            continue;
        }
        std::optional<PortHolder> holder;
        ino_t inode = 0;
        diag.receive(true, [&](const inet_diag_msg& socket) {
            // The kernel gives ports in network order, hence ntohs.
            if (ntohs(socket.id.idiag_sport) != port) {
                return true;
            }
            holder = PortHolder{socket.idiag_uid, 0, {}};
            inode = socket.idiag_inode;
            return false;
        });
        if (holder) {
            // processHolding may give 0; programOf then returns an empty name.
            holder->pid = processHolding(inode);
            holder->program = programOf(holder->pid);
            return holder;
        }
    }
    return std::nullopt;
}

// Returns an empty string for a pid of 0 or below. It is also empty when the process has gone and
// its comm file cannot be opened.
std::string programOf(pid_t pid) {
    if (pid <= 0) {
        return {};
    }
    std::ifstream comm(fmt::format("/proc/{}/comm", pid));
    std::string name;
    std::getline(comm, name);
    return name;
}

// For example, uid 1000 with pid 42 running bash gives "uid 1000 (pid 42, bash)". Without a
// program name, the parentheses hold only the pid.
std::string describePeer(uid_t uid, pid_t pid) {
    if (pid <= 0) {
        return fmt::format("uid {}", uid);
    }
    const auto program = programOf(pid);
    return program.empty() ? fmt::format("uid {} (pid {})", uid, pid)
                           : fmt::format("uid {} (pid {}, {})", uid, pid, program);
}

} // namespace vexa::host
