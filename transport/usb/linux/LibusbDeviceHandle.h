#pragma once

#include <VexaAPI/TStatus.h>

#include <cstdint>
#include <map>
#include <mutex>

struct libusb_device_handle;

namespace Pellix {

// One open libusb handle on a device, shared by every client of that device in the
// process: usbfs claims belong to a file descriptor, so a device client and an interface
// client of the same device must claim through the same one. Claims are counted and the
// kernel's drivers are never detached. Thread-safe.
class LibusbDeviceHandle {
public:
    explicit LibusbDeviceHandle(libusb_device_handle* handle) : handle_(handle) {}
    ~LibusbDeviceHandle();
    LibusbDeviceHandle(const LibusbDeviceHandle&) = delete;
    LibusbDeviceHandle& operator=(const LibusbDeviceHandle&) = delete;

    libusb_device_handle* get() const { return handle_; }

    // Claims the interface (the first claimer claims it from the kernel); kIOReturnBusy
    // when a kernel driver or another process holds it.
    TSTATUS Claim(uint8_t interface);
    void Unclaim(uint8_t interface);
    // Exclusive access among the clients of this process.
    TSTATUS AcquireExclusive();
    void ReleaseExclusive();

private:
    libusb_device_handle* handle_;
    std::mutex mutex_;
    std::map<uint8_t, int> claims_;
    bool exclusive_ = false;
};

} // namespace Pellix
