/*
 * Maps libusb error codes and errno values to the nearest IOReturn code of the USB seam, with a
 * generic error for anything unlisted.
 */
#include "transport/usb/linux/LinuxUsbStatus.h"

#include "support/IOReturnCodes.h"

#include <cerrno>
#include <libusb.h>

namespace Pellix::LinuxUsbStatus {

using namespace IOReturn;

TSTATUS FromLibusb(int libusbError) {
    // Non-negative values count as success because some libusb calls return counts, such as
    // libusb_get_device_list.
    if (libusbError >= 0) {
        return kIOReturnSuccess;
    }
    switch (libusbError) {
    case LIBUSB_ERROR_IO:
        return kIOReturnIOError;
    case LIBUSB_ERROR_INVALID_PARAM:
        return kIOReturnBadArgument;
    case LIBUSB_ERROR_ACCESS:
        return kIOReturnNotPrivileged;
    case LIBUSB_ERROR_NO_DEVICE:
        return kIOReturnNoDevice;
    case LIBUSB_ERROR_NOT_FOUND:
        return kIOReturnNotFound;
    case LIBUSB_ERROR_BUSY:
        return kIOReturnBusy;
    case LIBUSB_ERROR_TIMEOUT:
        return kIOUSBTransactionTimeout;
    case LIBUSB_ERROR_OVERFLOW:
        return kIOReturnOverrun;
    case LIBUSB_ERROR_PIPE:
        return kIOUSBPipeStalled;
    case LIBUSB_ERROR_INTERRUPTED:
        return kIOReturnAborted;
    case LIBUSB_ERROR_NO_MEM:
        return kIOReturnNoMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return kIOReturnUnsupported;
    // Codes not listed here, such as LIBUSB_ERROR_OTHER, become the generic error.
    default:
        return kIOReturnError;
    }
}

TSTATUS FromErrno(int error) {
    switch (error) {
    // Zero maps to success so that a call site can pass errno straight through after a call that
    // did not fail.
    case 0:
        return kIOReturnSuccess;
    case EPERM:
    case EACCES:
        return kIOReturnNotPrivileged;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESHUTDOWN:
        // Each of these four means the device or its node is gone, so callers can treat them all
        // as a removal.
        return kIOReturnNoDevice;
    case EBUSY:
        return kIOReturnBusy;
    case ETIMEDOUT:
        return kIOUSBTransactionTimeout;
    case EPIPE:
        return kIOUSBPipeStalled;
    case EOVERFLOW:
        return kIOReturnOverrun;
    case EREMOTEIO:
        return kIOReturnUnderrun;
    case ENOMEM:
        return kIOReturnNoMemory;
    case EINVAL:
        return kIOReturnBadArgument;
    case EINTR:
        return kIOReturnAborted;
    case EIO:
        return kIOReturnIOError;
    case ENOTSUP:
        return kIOReturnUnsupported;
    default:
        return kIOReturnError;
    }
}

} // namespace Pellix::LinuxUsbStatus
