/*
 * Reads and writes the tool's profile text files with plain POSIX calls and reports every failure
 * as a FileError that names the file. A read stops with an error once the text passes 16 MiB. A
 * write goes to a temporary file beside the target, which is synced and then renamed over the
 * target, so the target holds either the old text or the complete new text.
 */
#include "TextFile.h"

#include <VexaHost/Error.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexactl {

using namespace vexa::host;

namespace {

// `error` is an errno value that was saved before any later call could change it, and strerror
// turns it into the message text.
Error fileError(const std::string& what, const std::string& path, int error) {
    return Error(ErrorCode::FileError,
                 fmt::format("cannot {} {}: {}", what, path, std::strerror(error)),
                 {{"file", path}});
}

// A profile is a few kilobytes; anything far larger is not one.
constexpr std::size_t kLargestFile = 16u << 20;

} // namespace

std::string readTextFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw fileError("read", path, errno);
    }
    std::string text;
    // Reads up to 64 KiB per call; a file grows past the limit by at most one buffer before it is
    // refused.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            throw fileError("read", path, error);
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // The test is strictly greater than, so a file of exactly 16 MiB is accepted.
        if (text.size() > kLargestFile) {
            ::close(fd);
            throw Error(ErrorCode::FileError,
                        fmt::format("cannot read {}: larger than {} MiB", path, kLargestFile >> 20),
                        {{"file", path}});
        }
    }
    ::close(fd);
    return text;
}

void writeTextFileAtomically(const std::string& path, const std::string& text) {
    // The temporary file is in the target's own directory, so the rename below stays on one
    // filesystem and can replace the target in one step. mkstemp replaces the six X's in place.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throw fileError("write", path, errno);
    }
    const auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return fileError("write", path, error);
    };
    // mkstemp creates the file for its owner alone; a profile is as readable as any file
    // the user creates.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fail(errno);
        }
        written += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so a crash cannot leave the target's name
    // pointing at a half-written file.
    if (::fsync(fd) != 0) {
        throw fail(errno);
    }
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw fileError("write", path, error);
    }
    // rename replaces an existing file at `path`; if it fails, the temporary file is removed and
    // the old file stays as it was.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw fileError("write", path, error);
    }
}

} // namespace vexactl
