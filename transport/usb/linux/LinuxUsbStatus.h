#pragma once

#include <VexaAPI/TStatus.h>

// libusb and errno failures as the return codes of the USB seam (support/IOReturnCodes.h).
namespace Pellix::LinuxUsbStatus {

// A libusb_error (negative) as the nearest return code; 0 and positive counts give success.
TSTATUS FromLibusb(int libusbError);
// An errno value as the nearest return code; 0 gives success.
TSTATUS FromErrno(int error);

} // namespace Pellix::LinuxUsbStatus
