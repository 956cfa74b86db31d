#include "OwnerOnlyHttpServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vexad {

namespace {

using namespace std::chrono_literals;

// How often a connection waiting for its next request looks whether the daemon stops.
constexpr auto kStopCheck = 200ms;

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd wait{fd, events, 0};
    int ready = 0;
    do {
        ready = ::poll(&wait, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

void addressOf(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        port = ntohs(v6.sin6_port);
    } else {
        port = 0; // the Unix socket
    }
    ip = text;
}

// A connection as the library's request handling reads and writes it, with the server's
// read and write time-outs.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int fd, std::chrono::milliseconds readTimeout,
                     std::chrono::milliseconds writeTimeout)
        : fd_(fd), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    bool is_readable() const override {
        return begin_ != end_ || waitFor(fd_, POLLIN, readTimeout_);
    }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeout_); }
    // The library reads a request's head one byte at a time: the bytes come from a buffer
    // filled by one receive, as many as have arrived.
    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            if (!is_readable()) {
                return -1;
            }
            const ssize_t n = receive(buffer_, sizeof(buffer_));
            if (n <= 0) {
                return n;
            }
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t taken = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, taken);
        begin_ += taken;
        return static_cast<ssize_t>(taken);
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) {
            return -1;
        }
        ssize_t n = 0;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        addressOf(address, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t length = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        addressOf(address, ip, port);
    }
    socket_t socket() const override { return fd_; }
    // Bytes received and not read yet (a request sent right behind the previous one).
    bool buffered() const { return begin_ != end_; }

private:
    ssize_t receive(char* ptr, size_t size) const {
        ssize_t n = 0;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    int fd_;
    char buffer_[4096];
    size_t begin_ = 0;
    size_t end_ = 0;
    std::chrono::milliseconds readTimeout_;
    std::chrono::milliseconds writeTimeout_;
};

} // namespace

// The library writes a streamed answer (the event stream) only while its own listening socket
// is valid, which it takes for "not shutting down"; its listener is never used here, so the
// field says whether the connections may go on. The library's stop() and listen functions,
// the only ones that would use it as a socket, are never called.
OwnerOnlyHttpServer::OwnerOnlyHttpServer() {
    svr_sock_ = 0;
}

void OwnerOnlyHttpServer::closeConnections() {
    closing_ = true;
    svr_sock_ = INVALID_SOCKET;
}

void OwnerOnlyHttpServer::serveConnection(int fd, const ConnectionPeer& peer) {
    const ConnectionPeerScope scope(peer);
    const auto seconds = [](time_t s, time_t us) {
        return std::chrono::milliseconds(s * 1000 + us / 1000);
    };
    ConnectionStream stream(fd, seconds(read_timeout_sec_, read_timeout_usec_),
                            seconds(write_timeout_sec_, write_timeout_usec_));
    const auto keepAlive = std::chrono::seconds(keep_alive_timeout_sec_);
    for (std::size_t count = 0; count < keep_alive_max_count_ && !closing_; ++count) {
        // Between requests: until the next one starts, the keep-alive time passes, or the
        // daemon stops.
        bool ready = false;
        for (auto waited = std::chrono::milliseconds(0); waited < keepAlive && !closing_;
             waited += kStopCheck) {
            if (stream.buffered() || waitFor(fd, POLLIN, kStopCheck)) {
                ready = true;
                break;
            }
        }
        if (!ready) {
            break;
        }
        bool closed = false;
        const bool last = count + 1 == keep_alive_max_count_;
        if (!process_request(stream, last, closed, [](httplib::Request&) {}) || closed) {
            break;
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

} // namespace vexad
