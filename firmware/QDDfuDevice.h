#pragma once

#include <cstdint>

// A device handle of the external DFU library, closed when the owner lets go of it.
class QDDfuDevice {
public:
    explicit QDDfuDevice(uint32_t handle = 0) : handle_(handle) {}
    ~QDDfuDevice();
    QDDfuDevice(const QDDfuDevice&) = delete;
    QDDfuDevice& operator=(const QDDfuDevice&) = delete;

    uint32_t handle() const { return handle_; }
    // Where the library writes a newly opened handle; only for an empty holder.
    uint32_t* receive() { return &handle_; }

private:
    uint32_t handle_ = 0;
};
