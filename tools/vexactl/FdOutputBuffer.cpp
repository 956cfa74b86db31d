/*
 * Buffers output in an 8 KiB array and writes it to a file descriptor. drain writes out what is
 * pending and empties the buffer. writeAll loops over partial writes, retries after EINTR, records
 * the errno of the first failure and then refuses every later write. The destructor drains
 * whatever is still pending.
 */
#include "FdOutputBuffer.h"

#include <cerrno>
#include <unistd.h>

namespace vexactl {

FdOutputBuffer::FdOutputBuffer(int fd) : fd_(fd) {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

FdOutputBuffer::~FdOutputBuffer() {
    drain();
}

bool FdOutputBuffer::writeAll(const char* data, std::size_t count) {
    if (error_ != 0) {
        return false;
    }
    while (count > 0) {
        const ssize_t n = ::write(fd_, data, count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_ = errno;
            return false;
        }
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FdOutputBuffer::drain() {
    // The buffer is emptied before the write, so pending bytes are discarded even when the write
    // fails.
    const auto pending = static_cast<std::size_t>(pptr() - pbase());
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return writeAll(buffer_.data(), pending);
}

// Called when the buffer is full. The character is stored in the buffer that drain has just
// emptied; an eof argument only flushes.
FdOutputBuffer::int_type FdOutputBuffer::overflow(int_type c) {
    if (!drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int FdOutputBuffer::sync() {
    return drain() ? 0 : -1;
}

// Data that fits is copied into the buffer. Anything larger flushes the buffer and goes straight
// to the descriptor, and a failure returns 0, which the stream takes as an error.
std::streamsize FdOutputBuffer::xsputn(const char* data, std::streamsize count) {
    const auto room = epptr() - pptr();
    if (count <= room) {
        traits_type::copy(pptr(), data, static_cast<std::size_t>(count));
        pbump(static_cast<int>(count));
        return count;
    }
    if (!drain() || !writeAll(data, static_cast<std::size_t>(count))) {
        return 0;
    }
    return count;
}

} // namespace vexactl
