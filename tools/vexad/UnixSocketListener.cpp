/*
 * Creates the daemon's Unix-domain listening socket with owner-only permissions and accepts only
 * connections from processes of the same effective user. bind() first checks any file already at
 * the path. A non-socket or another user's socket is refused, a socket with a live listener means
 * another daemon, and a socket nobody answers on is unlinked and replaced. run() then drives the
 * AcceptLoop and checks each peer's credentials. stop() wakes that loop and deletes the socket
 * file, and the destructor calls stop() before closing the descriptor.
 */
#include "UnixSocketListener.h"

#include <VexaHost/PeerCredentials.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vexad {

namespace {

// Fills a sockaddr_un from the path. The copy includes the terminating zero, so a path as long as
// sun_path or longer is refused.
bool addressOf(const std::filesystem::path& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    if (text.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return true;
}

// Whether a process answers on the socket at `path`.
bool someoneListens(const sockaddr_un& address) {
    // A successful connect means some process accepts there. Any failure, including a refused
    // connection to a dead daemon's leftover file, counts as nobody listening.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (probe >= 0) {
        ::close(probe);
    }
    return answered;
}

} // namespace

UnixSocketListener::~UnixSocketListener() {
    stop();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool UnixSocketListener::bind(const std::filesystem::path& path, std::string& error) {
    sockaddr_un address{};
    if (!addressOf(path, address)) {
        error = fmt::format("{}: the path is too long for a socket", path.string());
        return false;
    }
    struct stat info {};
    // lstat judges a symbolic link at the path itself rather than its target, so a link is refused
    // as not a socket.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
            error = fmt::format("{} exists and is not this user's socket", path.string());
            return false;
        }
        if (someoneListens(address)) {
            error = fmt::format("another vexad of this user already serves at {}", path.string());
            return false;
        }
        ::unlink(path.c_str());
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        error = fmt::format("cannot create a socket: {}", std::strerror(errno));
        return false;
    }
    // Created with mode 0600 from the start: no moment in which another user could connect.
    const mode_t previous = ::umask(0177);
    // errno is saved right after bind, so the umask call and the listen below cannot change the
    // value reported for a bind failure.
    const int bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int bindError = errno;
    ::umask(previous);
    // When bind succeeded but listen failed, errno still holds listen's error; otherwise the saved
    // bind error is reported.
    if (bound != 0 || ::listen(fd_, 128) != 0) {
        error = fmt::format("cannot listen on {}: {}", path.string(),
                            std::strerror(bound != 0 ? bindError : errno));
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    ::chmod(path.c_str(), 0600);
    // path_ is set only on success, so stop() removes only a file this listener created.
    path_ = path;
    return true;
}

void UnixSocketListener::run(const std::function<void(int, uid_t, pid_t)>& serve) {
    if (fd_ < 0) {
        return;
    }
    loop_.run(fd_, [&](int connection) {
        const auto peer = vexa::host::unixPeerCredentials(connection);
        if (!peer || peer->uid != ::geteuid()) {
            spdlog::warn("refused a connection on {} from {}", path_.string(),
                         peer ? vexa::host::describePeer(peer->uid, peer->pid)
                              : std::string("an unknown peer"));
            ::close(connection);
            return;
        }
        serve(connection, peer->uid, peer->pid);
    });
}

void UnixSocketListener::stop() {
    loop_.wake();
    // Checking fd_ and path_ keeps a listener that never bound from deleting anything. Clearing
    // path_ turns the destructor's second call to stop() into a no-op for the file.
    if (fd_ >= 0 && !path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        path_.clear();
    }
}

} // namespace vexad
