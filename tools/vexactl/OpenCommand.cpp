/*
 * Implements the `open` subcommand. It reads the daemon's recorded endpoint and connects to it to
 * learn which uid owns the listening socket. It refuses unless that uid is the caller's, then
 * builds an http URL and hands it to a browser taken from $BROWSER or from xdg-open on the PATH.
 * When no browser is found or spawning fails, the URL is printed instead and the command still
 * returns 0. The ownership check runs before any URL is built, so a port held by another account
 * is never opened.
 */
#include "CommandTable.h"

#include <VexaHost/DaemonEndpoint.h>
#include <VexaHost/Error.h>
#include <VexaHost/PeerCredentials.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

namespace vexactl {

namespace {

using vexa::host::Error;
using vexa::host::ErrorCode;

// Connects to the daemon's TCP listener and returns the uid that owns its end; Error when
// nothing listens there.
uid_t listenerOwner(const vexa::host::DaemonEndpoint& endpoint) {
    // AI_NUMERICSERV because the port is passed as decimal text, so no service-name lookup
    // happens.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const auto port = std::to_string(endpoint.port);
    // Any resolver failure, including a host name that does not resolve, is reported as
    // DeviceFailure with this message.
    if (::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found) != 0 ||
        found == nullptr) {
        throw Error(
            ErrorCode::DeviceFailure,
            fmt::format("vexad's address {} is not an address of this machine", endpoint.host));
    }
    int fd = -1;
    // Tries each resolved address in order and stops at the first that connects; a failed socket
    // or connect leaves fd at -1, so the loop moves on to the next candidate.
    for (auto* candidate = found; candidate != nullptr && fd < 0; candidate = candidate->ai_next) {
        // SOCK_CLOEXEC keeps this probe socket from being inherited by a browser spawned later in
        // the same process.
        fd = ::socket(candidate->ai_family, candidate->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::connect(fd, candidate->ai_addr, candidate->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ::freeaddrinfo(found);
    // Reached only when no candidate address accepted a connection.
    if (fd < 0) {
        throw Error(ErrorCode::DeviceFailure,
                    fmt::format("nothing answers at {}:{}: {}", endpoint.host, endpoint.port,
                                std::strerror(errno)));
    }
    // The owner is read from the connected socket, which is closed at once because nothing else is
    // sent over it.
    const auto owner = vexa::host::tcpPeerCredentials(fd);
    ::close(fd);
    if (!owner) {
        throw Error(ErrorCode::PermissionDenied,
                    fmt::format("cannot tell who listens at {}:{}: not opening it", endpoint.host,
                                endpoint.port));
    }
    return owner->uid;
}

// The browser to run: the first of $BROWSER, else xdg-open when it is on the PATH.
std::string browserCommand() {
    // $BROWSER may name several commands separated by ':'; only the part before the first colon is
    // used, so "firefox:chromium" gives "firefox". An empty $BROWSER is ignored.
    if (const char* browser = std::getenv("BROWSER"); browser != nullptr && browser[0] != '\0') {
        std::string first(browser);
        return first.substr(0, first.find(':'));
    }
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to searching /usr/bin and /bin.
    std::string directories = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    // `<=` lets the entry after the last colon be checked too. For "/a:/b": at=0 finds end=2
    // ("/a"); at=3 finds no colon, so end=5 ("/b"); at becomes 6, which is past the size of 5 and
    // stops the loop.
    while (at <= directories.size()) {
        auto end = directories.find(':', at);
        if (end == std::string::npos) {
            end = directories.size();
        }
        const auto candidate = directories.substr(at, end - at) + "/xdg-open";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    // An empty result means no browser; run then prints the URL.
    return {};
}

class OpenCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        return app.add_subcommand(
            "open", "Opens vexad's web interface in the browser ($BROWSER or xdg-open; prints "
                    "the address without one), once the listener is known to be the user's");
    }
    bool usesDevices() const override { return false; }

    int run(CommandContext& context) override {
        const auto endpoint = vexa::host::readDaemonEndpoint();
        // A recorded port of 0 is treated the same as no recorded endpoint.
        if (!endpoint || endpoint->port == 0) {
            throw Error(ErrorCode::DeviceNotFound,
                        "vexad is not running (start it: systemctl --user start vexad)");
        }
        // Another account may hold the port of a daemon that died: the page would be theirs.
        const uid_t owner = listenerOwner(*endpoint);
        if (owner != ::getuid()) {
            throw Error(ErrorCode::PermissionDenied,
                        fmt::format("{}:{} is held by uid {}, not by this user's vexad: not "
                                    "opening it",
                                    endpoint->host, endpoint->port, owner));
        }
        const auto host = endpoint->host.find(':') != std::string::npos ? "[" + endpoint->host + "]"
                                                                        : endpoint->host;
        const auto url = fmt::format("http://{}:{}/", host, endpoint->port);
        const auto browser = browserCommand();
        if (browser.empty()) {
            context.output.out() << url << "\n";
            return 0;
        }
        pid_t child = 0;
        std::string program = browser;
        std::string argument = url;
        // argv needs mutable char pointers, hence the local copies; argv[0] is the program and
        // argv[1] the URL.
        char* argv[] = {program.data(), argument.data(), nullptr};
        // posix_spawnp searches the PATH when the program has no slash. The child is not waited
        // for, and a spawn failure falls back to printing the URL.
        if (::posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
            context.output.out() << url << "\n";
            return 0;
        }
        context.output.out() << "Opening " << url << "\n";
        return 0;
    }
};

} // namespace

std::unique_ptr<Command> makeOpenCommand() {
    return std::make_unique<OpenCommand>();
}

} // namespace vexactl
