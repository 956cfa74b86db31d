#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vexactl {

// HTTP/1.1 over the daemon's Unix socket, one request per connection. Before a byte is sent
// the peer's uid (SO_PEERCRED) must be this user's: a socket left by a daemon that died and
// taken over by another account gets nothing. The tool needs no more HTTP than this (no TLS,
// no compression, no keep-alive), so it carries no HTTP library.
class UnixHttpClient {
public:
    struct Response {
        int status = 0;
        std::string body;
    };
    // What failed on the way: the connection, the daemon's identity, or the exchange.
    struct Failure : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    UnixHttpClient(std::filesystem::path socket, std::chrono::milliseconds timeout);

    // One request and its whole answer. Failure when the daemon cannot be reached, is not
    // this user's, or does not answer in time.
    Response request(std::string_view method, std::string_view target, std::string_view body = {},
                     std::string_view contentType = {}) const;

    // A GET whose answer arrives in parts (an event stream): `onData` gets the body's bytes as
    // they come, until it returns false, `stop` is raised or the daemon ends the answer. The
    // status of the answer.
    int stream(std::string_view target, const std::function<bool(std::string_view)>& onData,
               const std::atomic<bool>& stop) const;

private:
    // A connected socket to this user's daemon.
    int connectToOwner() const;

    std::filesystem::path socket_;
    std::chrono::milliseconds timeout_;
};

} // namespace vexactl
