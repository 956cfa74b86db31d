#include "firmware/dfu/DfuImage.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Pellix {

TSTATUS DfuImage::LoadFromBuffer(std::span<const uint8_t> data) {
    if (data.size() > std::numeric_limits<uint32_t>::max()) {
        return TSTATUS_INVALID_BUFFER_SIZE;
    }
    try {
        bytes_ = data.empty()
                     ? nullptr
                     : std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
    } catch (const std::bad_alloc&) {
        return TSTATUS_NO_MEMORY;
    }
    return TSTATUS_SUCCESS;
}

TSTATUS DfuImage::LoadFromFile(const char* path) {
    if (path == nullptr || *path == '\0') {
        return TSTATUS_INVALID_PARAMETER;
    }
    // Opened without blocking and checked to be a regular file before anything is read: a
    // named pipe would block the open or the read until someone writes to it, a device node
    // such as /dev/zero never ends, and a directory reads nothing.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return TSTATUS_OPEN_FILE_FAILED;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return TSTATUS_OPEN_FILE_FAILED;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(::fdopen(fd, "rb"), &std::fclose);
    if (!file) {
        ::close(fd);
        return TSTATUS_OPEN_FILE_FAILED;
    }
    if (std::fseek(file.get(), 0, SEEK_END) != 0) {
        return TSTATUS_FAILED;
    }
    const long size = std::ftell(file.get());
    if (size < 0 || std::fseek(file.get(), 0, SEEK_SET) != 0) {
        return TSTATUS_FAILED;
    }
    // The engine counts bytes in 32 bits; a larger file is no image of this family.
    if (size == 0 || static_cast<unsigned long>(size) > std::numeric_limits<uint32_t>::max()) {
        return TSTATUS_INVALID_FILE;
    }
    try {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        if (std::fread(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
            return TSTATUS_READ_FILE_FAILED;
        }
        bytes_ = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    } catch (const std::bad_alloc&) {
        return TSTATUS_NO_MEMORY;
    }
    return TSTATUS_SUCCESS;
}

TSTATUS DfuImage::Copy(const DfuImage& other) {
    if (this == &other) {
        return TSTATUS_SUCCESS;
    }
    bytes_ = other.bytes_;
    return TSTATUS_SUCCESS;
}

void DfuImage::Assign(std::vector<uint8_t>&& bytes) {
    bytes_ =
        bytes.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

void DfuImage::Free() {
    bytes_.reset();
}

} // namespace Pellix
