/*
 * Keeps one count of claims per interface on a shared libusb handle, so only the first Claim and
 * the last Unclaim of an interface reach libusb, and keeps one exclusive flag for the process;
 * both sit under the same mutex.
 */
#include "transport/usb/linux/LibusbDeviceHandle.h"

#include "support/IOReturnCodes.h"
#include "transport/usb/linux/LinuxUsbStatus.h"

#include <libusb.h>

namespace Pellix {

// Releases every interface still counted as claimed before closing, even when a client never
// unclaimed it.
LibusbDeviceHandle::~LibusbDeviceHandle() {
    for (const auto& [interface, count] : claims_) {
        if (count > 0) {
            libusb_release_interface(handle_, interface);
        }
    }
    libusb_close(handle_);
}

TSTATUS LibusbDeviceHandle::Claim(uint8_t interface) {
    std::lock_guard lock(mutex_);
    int& count = claims_[interface];
    if (count == 0) {
        if (int r = libusb_claim_interface(handle_, interface); r < 0) {
            // operator[] inserted a zero count, so the entry is removed again on failure;
            // otherwise a later Unclaim would decrement it and release an interface never claimed.
            claims_.erase(interface);
            return LinuxUsbStatus::FromLibusb(r);
        }
    }
    ++count;
    return TSTATUS_SUCCESS;
}

void LibusbDeviceHandle::Unclaim(uint8_t interface) {
    std::lock_guard lock(mutex_);
    auto it = claims_.find(interface);
    if (it == claims_.end()) {
        return;
    }
    // An Unclaim without a matching entry does nothing. For example, two claims give a count of 2,
    // and only the second Unclaim releases the interface.
    if (--it->second == 0) {
        libusb_release_interface(handle_, interface);
        claims_.erase(it);
    }
}

TSTATUS LibusbDeviceHandle::AcquireExclusive() {
    std::lock_guard lock(mutex_);
    if (exclusive_) {
        return IOReturn::kIOReturnExclusiveAccess;
    }
    exclusive_ = true;
    return TSTATUS_SUCCESS;
}

void LibusbDeviceHandle::ReleaseExclusive() {
    std::lock_guard lock(mutex_);
    exclusive_ = false;
}

} // namespace Pellix
