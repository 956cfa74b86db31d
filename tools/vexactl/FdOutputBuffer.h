#pragma once

#include <array>
#include <streambuf>

namespace vexactl {

// A stream buffer over a file descriptor (standard output) that remembers why a write
// failed: a full disk (ENOSPC) or a closed pipe (EPIPE) must reach the user as such, and
// iostreams keep only a failbit.
class FdOutputBuffer : public std::streambuf {
public:
    explicit FdOutputBuffer(int fd);
    ~FdOutputBuffer() override;
    FdOutputBuffer(const FdOutputBuffer&) = delete;
    FdOutputBuffer& operator=(const FdOutputBuffer&) = delete;

    int fd() const { return fd_; }
    // errno of the first write that failed; 0 while all went well.
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    int sync() override;
    std::streamsize xsputn(const char* data, std::streamsize count) override;

private:
    bool drain();
    bool writeAll(const char* data, std::size_t count);

    int fd_;
    int error_ = 0;
    std::array<char, 8192> buffer_{};
};

} // namespace vexactl
