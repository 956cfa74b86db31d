#pragma once

#include <VexaAPI/TStatus.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Pellix {

// A firmware image as the DFU engine moves it. An image is loaded when it holds at least one
// byte (an empty file or buffer is never loaded). Never throws: running out of memory gives
// TSTATUS_NO_MEMORY and changes nothing. The bytes are immutable once loaded and shared
// between copies: the worker takes the loaded image for a procedure without copying
// megabytes, and the host may unload or replace its image meanwhile without touching the
// one being sent.
class DfuImage {
public:
    // Replaces the content with a copy of `data`; an empty span frees the image.
    TSTATUS LoadFromBuffer(std::span<const uint8_t> data);
    // Replaces the content with the file's bytes. Empty path TSTATUS_INVALID_PARAMETER,
    // cannot open or not a regular file (a directory, a pipe, a device node; refused
    // without blocking) TSTATUS_OPEN_FILE_FAILED, seek or tell failure TSTATUS_FAILED, empty file
    // (or one too large for a 32-bit length) TSTATUS_INVALID_FILE, short read
    // TSTATUS_READ_FILE_FAILED. On failure the image is left as it was.
    TSTATUS LoadFromFile(const char* path);
    // Shares the other image's bytes.
    TSTATUS Copy(const DfuImage& other);
    // Takes over the bytes (no copy).
    void Assign(std::vector<uint8_t>&& bytes);
    void Free();

    bool IsLoaded() const { return bytes_ && !bytes_->empty(); }
    const uint8_t* Data() const { return bytes_ ? bytes_->data() : nullptr; }
    uint32_t Length() const { return bytes_ ? static_cast<uint32_t>(bytes_->size()) : 0u; }
    std::span<const uint8_t> Bytes() const {
        return bytes_ ? std::span<const uint8_t>(*bytes_) : std::span<const uint8_t>();
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

} // namespace Pellix
