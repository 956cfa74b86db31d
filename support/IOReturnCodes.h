#pragma once

#include <cstdint>

// Operating-system return codes that the USB access layer passes through as statuses.
// The codes keep the values hosts of this family already know; the Linux implementation
// maps libusb and errno failures onto them.
namespace Pellix::IOReturn {

constexpr uint32_t kIOReturnSuccess = 0;
constexpr uint32_t kIOReturnError = 0xE00002BC;
constexpr uint32_t kIOReturnNoMemory = 0xE00002BD;
constexpr uint32_t kIOReturnNoResources = 0xE00002BE;
constexpr uint32_t kIOReturnNoDevice = 0xE00002C0;
constexpr uint32_t kIOReturnNotPrivileged = 0xE00002C1;
constexpr uint32_t kIOReturnBadArgument = 0xE00002C2;
constexpr uint32_t kIOReturnExclusiveAccess = 0xE00002C5;
constexpr uint32_t kIOReturnUnsupported = 0xE00002C7;
constexpr uint32_t kIOReturnInternalError = 0xE00002C9;
constexpr uint32_t kIOReturnIOError = 0xE00002CA;
constexpr uint32_t kIOReturnNotOpen = 0xE00002CD;
constexpr uint32_t kIOReturnBusy = 0xE00002D5;
constexpr uint32_t kIOReturnTimeout = 0xE00002D6;
constexpr uint32_t kIOReturnNotResponding = 0xE00002ED;
constexpr uint32_t kIOReturnNotAttached = 0xE00002D9;
constexpr uint32_t kIOReturnNoSpace = 0xE00002DB;
constexpr uint32_t kIOReturnNotPermitted = 0xE00002E2;
constexpr uint32_t kIOReturnUnderrun = 0xE00002E7;
constexpr uint32_t kIOReturnOverrun = 0xE00002E8;
constexpr uint32_t kIOReturnAborted = 0xE00002EB;
constexpr uint32_t kIOReturnNotFound = 0xE00002F0;

constexpr uint32_t kIOUSBPipeStalled = 0xE000404F;
constexpr uint32_t kIOUSBTransactionTimeout = 0xE0004051;

} // namespace Pellix::IOReturn
