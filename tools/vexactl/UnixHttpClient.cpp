/*
 * Speaks a minimal HTTP/1.1 client over a Unix stream socket. connectToOwner connects and checks
 * the peer's uid, requestText builds a request that asks the server to close, and the socket
 * helpers send it and read up to the head's blank line. parseHead then decides how the body is
 * framed: by Content-Length, by chunked encoding or by the end of the connection. request()
 * collects the whole body, while stream() hands each piece to a callback. Each call opens and
 * closes its own connection and throws Failure on trouble, so the client keeps nothing beyond the
 * socket path and time-out.
 */
#include "UnixHttpClient.h"

#include <VexaHost/PeerCredentials.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexactl {

namespace {

// Closes a descriptor when it goes out of scope.
struct Descriptor {
    // The owned descriptor, or -1 once ownership has been handed over; negative values are never
    // closed.
    int fd;
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// ASCII lower-casing, so header names and the chunked value compare without regard to case.
std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an EPIPE error here instead of a
        // SIGPIPE.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw UnixHttpClient::Failure(fmt::format("cannot send: {}", std::strerror(errno)));
        }
        // send may take only part of the bytes. The loop drops what went and sends the rest, for
        // example 10000 bytes going out as 8192 and then 1808.
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads what the daemon sends next; empty at the end of the connection. With `stop`, gives up
// quietly (empty) once it is raised; without, fails after `timeout`.
std::string receiveSome(int fd, std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
    // With a stop flag the wait is cut into 50 ms polls, so the flag is checked often and no
    // time-out applies. Without one, a single poll covers the whole time-out.
    const auto slice = std::chrono::milliseconds(stop != nullptr ? 50 : timeout.count());
    auto waited = std::chrono::milliseconds(0);
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(slice.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready > 0) {
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                throw UnixHttpClient::Failure(
                    fmt::format("cannot receive: {}", std::strerror(errno)));
            }
            // recv returning 0 means the peer closed, which gives the empty string that callers
            // take as the end.
            return std::string(buffer, static_cast<std::size_t>(n));
        }
        if (stop != nullptr) {
            if (stop->load()) {
                return {};
            }
            continue; // an event stream may stay quiet for as long as nothing happens
        }
        // Without a stop flag the slice equals the time-out. So 5000 ms means one 5000 ms poll and
        // then the failure, while an interrupted poll starts again without counting.
        waited += slice;
        if (waited >= timeout) {
            throw UnixHttpClient::Failure("timed out");
        }
    }
}

// The head of an answer: status, and how its body is framed.
struct Head {
    int status = 0;
    std::optional<std::size_t> contentLength;
    bool chunked = false;
};

// Reads the status and the two framing headers from everything before the blank line. Other
// headers are skipped, and lines without a colon are ignored.
Head parseHead(std::string_view head) {
    Head parsed;
    const auto lineEnd = head.find("\r\n");
    const auto statusLine = head.substr(0, lineEnd);
    if (statusLine.rfind("HTTP/1.", 0) != 0 || statusLine.size() < 12) {
        throw UnixHttpClient::Failure("the answer is not HTTP");
    }
    // In "HTTP/1.1 204 No Content" characters 9 to 11 are "204"; if they are not digits the status
    // stays 0.
    std::from_chars(statusLine.data() + 9, statusLine.data() + 12, parsed.status);
    std::size_t at = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (at < head.size()) {
        auto end = head.find("\r\n", at);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const auto line = head.substr(at, end - at);
        // Steps over the CRLF; on the last line this moves past the end, which ends the loop.
        at = end + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto name = lowered(line.substr(0, colon));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        if (name == "content-length") {
            std::size_t length = 0;
            // A value that does not start with digits leaves the length at 0, and a later
            // Content-Length line replaces an earlier one.
            std::from_chars(value.data(), value.data() + value.size(), length);
            parsed.contentLength = length;
        } else if (name == "transfer-encoding" &&
                   lowered(value).find("chunked") != std::string::npos) {
            parsed.chunked = true;
        }
    }
    return parsed;
}

// Takes the body's bytes out of chunked framing as they arrive.
class ChunkDecoder {
public:
    // Appends what `input` completes to `output`; true once the last chunk has arrived.
    bool feed(std::string_view input, std::string& output) {
        // Input is buffered, so a size line or chunk split across reads is completed by later
        // calls. remaining_ counts the bytes of the current chunk still due, its trailing CRLF
        // included.
        pending_.append(input);
        for (;;) {
            if (remaining_ == 0) {
                const auto lineEnd = pending_.find("\r\n");
                if (lineEnd == std::string::npos) {
                    return false;
                }
                std::size_t size = 0;
                const auto [ptr, ec] =
                    std::from_chars(pending_.data(), pending_.data() + lineEnd, size, 16);
                // The size is hexadecimal and parsing stops at the first non-hex character, so
                // text after the digits is ignored. A line with no hex digit at all is refused.
                if (ec != std::errc() || ptr == pending_.data()) {
                    throw UnixHttpClient::Failure("a chunk of the answer is malformed");
                }
                pending_.erase(0, lineEnd + 2);
                // The zero-size chunk ends the body; nothing after its size line is read.
                if (size == 0) {
                    return true;
                }
                remaining_ = size + 2; // the chunk and its CRLF
            }
            const auto take = std::min(remaining_, pending_.size());
            // Only the data is copied, never the CRLF. For "5\r\nhello\r\n" remaining_ is 7; if
            // only "hel" has come, 3 bytes are copied and 4 stay due, and the next "lo\r\n" copies
            // 2 and drops the CRLF.
            const auto dataPart = remaining_ > 2 ? std::min(take, remaining_ - 2) : 0;
            output.append(pending_, 0, dataPart);
            pending_.erase(0, take);
            remaining_ -= take;
            if (remaining_ != 0) {
                return false;
            }
        }
    }

private:
    std::string pending_;
    std::size_t remaining_ = 0;
};

// Connection: close makes the daemon end the connection after one answer, which is what lets a
// body without a length end at EOF.
std::string requestText(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view contentType) {
    std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                   "Accept: application/json\r\n",
                                   method, target);
    if (!contentType.empty()) {
        text += fmt::format("Content-Type: {}\r\n", contentType);
    }
    // Every method but GET and HEAD states its body length, including Content-Length: 0 for an
    // empty body.
    if (method != "GET" && method != "HEAD") {
        text += fmt::format("Content-Length: {}\r\n", body.size());
    }
    text += "\r\n";
    text.append(body);
    return text;
}

} // namespace

UnixHttpClient::UnixHttpClient(std::filesystem::path socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {}

int UnixHttpClient::connectToOwner() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& path = socket_.native();
    // sun_path must also hold the terminating NUL copied below, so a path exactly its size is
    // refused.
    if (path.size() >= sizeof(address.sun_path)) {
        throw Failure(fmt::format("{}: the path is too long for a socket", path));
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Wrapped at once, so that every throw below closes the socket.
    Descriptor fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (fd.fd < 0 ||
        ::connect(fd.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw Failure(fmt::format("cannot connect to {}: {}", path, std::strerror(errno)));
    }
    // The daemon must be this user's before it learns anything of the request.
    const auto peer = vexa::host::unixPeerCredentials(fd.fd);
    // A peer whose credentials cannot be read is refused just like one with another uid.
    if (!peer || peer->uid != ::getuid()) {
        throw Failure(fmt::format("{} is served by {}, not by this user; nothing was sent", path,
                                  peer ? vexa::host::describePeer(peer->uid, peer->pid)
                                       : std::string("an unknown peer")));
    }
    // Setting fd to -1 hands the descriptor to the caller and keeps the Descriptor destructor from
    // closing it.
    const int connected = fd.fd;
    fd.fd = -1;
    return connected;
}

UnixHttpClient::Response UnixHttpClient::request(std::string_view method, std::string_view target,
                                                 std::string_view body,
                                                 std::string_view contentType) const {
    const Descriptor fd{connectToOwner()};
    sendAll(fd.fd, requestText(method, target, body, contentType));
    std::string received;
    std::size_t headEnd = std::string::npos;
    // Reads until the blank line that ends the head; body bytes that arrive with it stay in
    // received.
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        const auto more = receiveSome(fd.fd, timeout_, nullptr);
        if (more.empty()) {
            throw Failure("the connection ended before the answer");
        }
        received += more;
    }
    const Head head = parseHead(std::string_view(received).substr(0, headEnd));
    Response response{head.status, {}};
    std::string rest = received.substr(headEnd + 4);
    ChunkDecoder chunks;
    // Body bytes read together with the head go through the same framing as the rest: decoded when
    // chunked, kept as they are otherwise.
    bool ended = head.chunked ? chunks.feed(rest, response.body) : false;
    if (!head.chunked) {
        response.body = std::move(rest);
    }
    for (;;) {
        // Stops once the last chunk arrives or Content-Length is reached; a body with neither runs
        // to the end of the connection.
        if (ended ||
            (!head.chunked && head.contentLength && response.body.size() >= *head.contentLength)) {
            break;
        }
        const auto more = receiveSome(fd.fd, timeout_, nullptr);
        if (more.empty()) {
            // An end of connection is an error only when the framing said more was due.
            if (head.chunked || head.contentLength) {
                throw Failure("the connection ended in the middle of the answer");
            }
            break;
        }
        if (head.chunked) {
            ended = chunks.feed(more, response.body);
        } else {
            response.body += more;
        }
    }
    // Bytes beyond Content-Length are cut off: 12 received for a length of 10 leaves 10.
    if (head.contentLength && response.body.size() > *head.contentLength) {
        response.body.resize(*head.contentLength);
    }
    return response;
}

int UnixHttpClient::stream(std::string_view target,
                           const std::function<bool(std::string_view)>& onData,
                           const std::atomic<bool>& stop) const {
    const Descriptor fd{connectToOwner()};
    sendAll(fd.fd, requestText("GET", target, {}, {}));
    std::string received;
    std::size_t headEnd = std::string::npos;
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        const auto more = receiveSome(fd.fd, timeout_, nullptr);
        if (more.empty()) {
            throw Failure("the connection ended before the answer");
        }
        received += more;
    }
    const Head head = parseHead(std::string_view(received).substr(0, headEnd));
    // An error answer returns its status without the body being read.
    if (head.status >= 400) {
        return head.status;
    }
    ChunkDecoder chunks;
    std::string input = received.substr(headEnd + 4);
    for (;;) {
        std::string data;
        const bool ended = head.chunked ? chunks.feed(input, data) : false;
        if (!head.chunked) {
            data = std::move(input);
        }
        // Empty pieces, such as a read that held only chunk framing, never reach onData; a false
        // return from onData ends the stream.
        if (!data.empty() && !onData(data)) {
            break;
        }
        if (ended) {
            break;
        }
        // Waits with the stop flag, so once the head has arrived no time-out applies.
        input = receiveSome(fd.fd, timeout_, &stop);
        if (input.empty()) {
            break; // stopped, or the daemon went away
        }
    }
    return head.status;
}

} // namespace vexactl
