/*
 * Turns a numeric status into a readable name. Two constant tables pair each value with text:
 * kFamilyNames holds the TSTATUS codes named by their own identifiers, kOsCodeNames the codes from
 * IOReturnCodes.h, the common ones with a short description and the USB and audio ones with their
 * identifiers. TStatusStringA searches the family table first, then the operating-system table,
 * and answers "unknown" when neither has the value. Both tables are checked at compile time for
 * repeated values, the second one also for its size. Each name is a string literal with static
 * lifetime, so a returned pointer stays valid and must not be freed.
 */
#include <VexaAPI/TStatus.h>

#include "support/IOReturnCodes.h"

#include <array>
#include <cstddef>

namespace Pellix {

namespace {

// One table row; name points at a string literal, never at owned memory.
struct NamedStatus {
    TSTATUS status;
    const char* name;
};

// The # operator turns the argument into its spelling, so VEXA_NAMED(TSTATUS_TIMEOUT) becomes
// {TSTATUS_TIMEOUT, "TSTATUS_TIMEOUT"} and the name always matches the constant. The macro is
// undefined once both tables are built.
#define VEXA_NAMED(code)                                                                           \
    NamedStatus {                                                                                  \
        code, #code                                                                                \
    }

// Searched first and linearly, so a value found here is named here even if the operating-system
// table also had it. Its distinct-value check covers this table alone and there is no count check,
// so rows may be added without touching an assertion.
constexpr NamedStatus kFamilyNames[] = {
    VEXA_NAMED(TSTATUS_SUCCESS),
    VEXA_NAMED(TSTATUS_FAILED),
    VEXA_NAMED(TSTATUS_INTERNAL_ERROR),
    VEXA_NAMED(TSTATUS_TIMEOUT),
    VEXA_NAMED(TSTATUS_REJECTED),
    VEXA_NAMED(TSTATUS_ABORTED),
    VEXA_NAMED(TSTATUS_IN_USE),
    VEXA_NAMED(TSTATUS_BUSY),
    VEXA_NAMED(TSTATUS_ALREADY_DONE),
    VEXA_NAMED(TSTATUS_PENDING),
    VEXA_NAMED(TSTATUS_NO_MEMORY),
    VEXA_NAMED(TSTATUS_NO_RESOURCES),
    VEXA_NAMED(TSTATUS_NO_MORE_ITEMS),
    VEXA_NAMED(TSTATUS_NO_DEVICES),
    VEXA_NAMED(TSTATUS_NO_DATA),
    VEXA_NAMED(TSTATUS_NOT_SUPPORTED),
    VEXA_NAMED(TSTATUS_NOT_POSSIBLE),
    VEXA_NAMED(TSTATUS_NOT_ALLOWED),
    VEXA_NAMED(TSTATUS_NOT_OPENED),
    VEXA_NAMED(TSTATUS_NOT_AVAILABLE),
    VEXA_NAMED(TSTATUS_INSTANCE_NOT_AVAILABLE),
    VEXA_NAMED(TSTATUS_NOT_INITIALIZED),
    VEXA_NAMED(TSTATUS_FORMAT_NOT_SUPPORTED),
    VEXA_NAMED(TSTATUS_NOT_PRESENT),
    VEXA_NAMED(TSTATUS_INVALID_IOCTL),
    VEXA_NAMED(TSTATUS_INVALID_PARAMETER),
    VEXA_NAMED(TSTATUS_INVALID_LENGTH),
    VEXA_NAMED(TSTATUS_INVALID_BUFFER_SIZE),
    VEXA_NAMED(TSTATUS_INVALID_INBUF_SIZE),
    VEXA_NAMED(TSTATUS_INVALID_OUTBUF_SIZE),
    VEXA_NAMED(TSTATUS_INVALID_TYPE),
    VEXA_NAMED(TSTATUS_INVALID_INDEX),
    VEXA_NAMED(TSTATUS_INVALID_HANDLE),
    VEXA_NAMED(TSTATUS_INVALID_DEVICE_STATE),
    VEXA_NAMED(TSTATUS_INVALID_DEVICE_CONFIG),
    VEXA_NAMED(TSTATUS_INVALID_DESCRIPTOR),
    VEXA_NAMED(TSTATUS_INVALID_FORMAT),
    VEXA_NAMED(TSTATUS_INVALID_CONFIGURATION),
    VEXA_NAMED(TSTATUS_INVALID_MODE),
    VEXA_NAMED(TSTATUS_INVALID_FILE),
    VEXA_NAMED(TSTATUS_INVALID_EP_INTERVAL),
    VEXA_NAMED(TSTATUS_VERSION_MISMATCH),
    VEXA_NAMED(TSTATUS_LENGTH_MISMATCH),
    VEXA_NAMED(TSTATUS_MAGIC_MISMATCH),
    VEXA_NAMED(TSTATUS_VALUE_UNKNOWN),
    VEXA_NAMED(TSTATUS_UNEXPECTED_DEVICE_RESPONSE),
    VEXA_NAMED(TSTATUS_ENUM_REQUIRED),
    VEXA_NAMED(TSTATUS_DEVICE_REMOVED),
    VEXA_NAMED(TSTATUS_DEVICES_EXIST),
    VEXA_NAMED(TSTATUS_WRONG_DEVICE_STATE),
    VEXA_NAMED(TSTATUS_BUFFER_TOO_SMALL),
    VEXA_NAMED(TSTATUS_REGISTRY_ACCESS_FAILED),
    VEXA_NAMED(TSTATUS_OBJECT_NOT_FOUND),
    VEXA_NAMED(TSTATUS_NOT_IN_HIGH_SPEED_MODE),
    VEXA_NAMED(TSTATUS_WRONG_DIRECTION),
    VEXA_NAMED(TSTATUS_PARAMETER_REJECTED),
    VEXA_NAMED(TSTATUS_ALREADY_OPEN),
    VEXA_NAMED(TSTATUS_OPEN_FILE_FAILED),
    VEXA_NAMED(TSTATUS_READ_FILE_FAILED),
    VEXA_NAMED(TSTATUS_WRITE_FILE_FAILED),
    VEXA_NAMED(TSTATUS_NO_IMAGE_LOADED),
    VEXA_NAMED(TSTATUS_DFU_STATE_ERROR),
    VEXA_NAMED(TSTATUS_LINUX_EPERM),
    VEXA_NAMED(TSTATUS_LINUX_ENOENT),
    VEXA_NAMED(TSTATUS_LINUX_ESRCH),
    VEXA_NAMED(TSTATUS_LINUX_EINTR),
    VEXA_NAMED(TSTATUS_LINUX_EIO),
    VEXA_NAMED(TSTATUS_LINUX_ENXIO),
    VEXA_NAMED(TSTATUS_LINUX_E2BIG),
    VEXA_NAMED(TSTATUS_LINUX_ENOEXEC),
    VEXA_NAMED(TSTATUS_LINUX_EBADF),
    VEXA_NAMED(TSTATUS_LINUX_ECHILD),
    VEXA_NAMED(TSTATUS_LINUX_ENOMEM),
    VEXA_NAMED(TSTATUS_LINUX_EACCES),
    VEXA_NAMED(TSTATUS_LINUX_EFAULT),
    VEXA_NAMED(TSTATUS_LINUX_ENOTBLK),
    VEXA_NAMED(TSTATUS_LINUX_EBUSY),
    VEXA_NAMED(TSTATUS_LINUX_EEXIST),
    VEXA_NAMED(TSTATUS_LINUX_EXDEV),
    VEXA_NAMED(TSTATUS_LINUX_ENODEV),
    VEXA_NAMED(TSTATUS_LINUX_ENOTDIR),
    VEXA_NAMED(TSTATUS_LINUX_EISDIR),
    VEXA_NAMED(TSTATUS_LINUX_EINVAL),
    VEXA_NAMED(TSTATUS_LINUX_ENFILE),
    VEXA_NAMED(TSTATUS_LINUX_EMFILE),
    VEXA_NAMED(TSTATUS_LINUX_ENOTTY),
    VEXA_NAMED(TSTATUS_LINUX_ETXTBSY),
    VEXA_NAMED(TSTATUS_LINUX_EFBIG),
    VEXA_NAMED(TSTATUS_LINUX_ENOSPC),
    VEXA_NAMED(TSTATUS_LINUX_ESPIPE),
    VEXA_NAMED(TSTATUS_LINUX_EROFS),
    VEXA_NAMED(TSTATUS_LINUX_EMLINK),
    VEXA_NAMED(TSTATUS_LINUX_EPIPE),
    VEXA_NAMED(TSTATUS_LINUX_EDOM),
    VEXA_NAMED(TSTATUS_LINUX_ERANGE),
    VEXA_NAMED(TSTATUS_LINUX_EAGAIN),
};

using namespace IOReturn;

// Operating-system codes that travel through the USB layers unchanged. The common codes
// carry their usual descriptions; USB and audio hardware errors are known by their names.
constexpr NamedStatus kOsCodeNames[] = {
    {kIOReturnError, "general error"},
    {kIOReturnNoMemory, "memory allocation error"},
    {kIOReturnNoResources, "resource shortage"},
    {kIOReturnIPCError, "Mach IPC failure"},
    {kIOReturnNoDevice, "no such device"},
    {kIOReturnNotPrivileged, "privilege violation"},
    {kIOReturnBadArgument, "invalid argument"},
    {kIOReturnLockedRead, "device is read locked"},
    {kIOReturnLockedWrite, "device is write locked"},
    {kIOReturnExclusiveAccess, "device is exclusive access"},
    {kIOReturnBadMessageID, "bad IPC message ID"},
    {kIOReturnUnsupported, "unsupported function"},
    {kIOReturnVMError, "virtual memory error"},
    {kIOReturnInternalError, "internal driver error"},
    {kIOReturnIOError, "I/O error"},
    {kIOReturnCannotLock, "cannot acquire lock"},
    {kIOReturnNotOpen, "device is not open"},
    {kIOReturnNotReadable, "device is not readable"},
    {kIOReturnNotWritable, "device is not writeable"},
    {kIOReturnNotAligned, "alignment error"},
    {kIOReturnBadMedia, "media error"},
    {kIOReturnStillOpen, "device is still open"},
    {kIOReturnRLDError, "rld failure"},
    {kIOReturnDMAError, "DMA failure"},
    {kIOReturnBusy, "device is busy"},
    {kIOReturnTimeout, "I/O timeout"},
    {kIOReturnOffline, "device is offline"},
    {kIOReturnNotReady, "device is not ready"},
    {kIOReturnNotAttached, "device/channel is not attached"},
    {kIOReturnNoChannels, "no DMA channels available"},
    {kIOReturnNoSpace, "no space for data"},
    {kIOReturnPortExists, "device port already exists"},
    {kIOReturnCannotWire, "cannot wire physical memory"},
    {kIOReturnNoInterrupt, "no interrupt attached"},
    {kIOReturnNoFrames, "no DMA frames enqueued"},
    {kIOReturnMessageTooLarge, "message is too large"},
    {kIOReturnNotPermitted, "operation is not permitted"},
    {kIOReturnNoPower, "device is without power"},
    {kIOReturnNoMedia, "media is not present"},
    {kIOReturnUnformattedMedia, "media is not formatted"},
    {kIOReturnUnsupportedMode, "unsupported mode"},
    {kIOReturnUnderrun, "data underrun"},
    {kIOReturnOverrun, "data overrun"},
    {kIOReturnDeviceError, "device error"},
    {kIOReturnNoCompletion, "no completion routine"},
    {kIOReturnAborted, "operation was aborted"},
    {kIOReturnNoBandwidth, "bus bandwidth would be exceeded"},
    {kIOReturnNotResponding, "device not responding"},
    {kIOReturnIsoTooOld, "isochronous I/O request for distant past"},
    {kIOReturnIsoTooNew, "isochronous I/O request for distant future"},
    {kIOReturnNotFound, "data was not found"},

    VEXA_NAMED(kIOUSBCRCErr),
    VEXA_NAMED(kIOUSBBitstufErr),
    VEXA_NAMED(kIOUSBDataToggleErr),
    VEXA_NAMED(kIOUSBPIDCheckErr),
    VEXA_NAMED(kIOUSBWrongPIDErr),
    VEXA_NAMED(kIOUSBReserved1Err),
    VEXA_NAMED(kIOUSBReserved2Err),
    VEXA_NAMED(kIOUSBBufferOverrunErr),
    VEXA_NAMED(kIOUSBBufferUnderrunErr),
    VEXA_NAMED(kIOUSBNotSent1Err),
    VEXA_NAMED(kIOUSBNotSent2Err),
    VEXA_NAMED(kIOUSBLinkErr),
    VEXA_NAMED(kIOUSBClearPipeStallNotRecursive),
    VEXA_NAMED(kIOUSBDeviceNotHighSpeed),
    VEXA_NAMED(kIOUSBSyncRequestOnWLThread),
    VEXA_NAMED(kIOUSBHighSpeedSplitError),
    VEXA_NAMED(kIOUSBLowLatencyFrameListNotPreviouslyAllocated),
    VEXA_NAMED(kIOUSBLowLatencyBufferNotPreviouslyAllocated),
    VEXA_NAMED(kIOUSBInterfaceNotFound),
    VEXA_NAMED(kIOUSBPipeStalled),
    VEXA_NAMED(kIOUSBTransactionReturned),
    VEXA_NAMED(kIOUSBTransactionTimeout),
    VEXA_NAMED(kIOUSBPortWasSuspended),
    VEXA_NAMED(kIOUSBConfigNotFound),
    VEXA_NAMED(kIOUSBEndpointNotFound),
    VEXA_NAMED(kIOUSBNotEnoughPowerErr),
    VEXA_NAMED(kIOUSBNotEnoughPipesErr),
    VEXA_NAMED(kIOUSBNoAsyncPortErr),
    VEXA_NAMED(kIOUSBTooManyPipesErr),
    VEXA_NAMED(kIOUSBUnknownPipeErr),

    VEXA_NAMED(kAudioHardwareNotRunningError),
    VEXA_NAMED(kAudioHardwareUnspecifiedError),
    VEXA_NAMED(kAudioHardwareUnknownPropertyError),
    VEXA_NAMED(kAudioHardwareBadPropertySizeError),
    VEXA_NAMED(kAudioHardwareIllegalOperationError),
    VEXA_NAMED(kAudioHardwareBadObjectError),
    VEXA_NAMED(kAudioHardwareBadDeviceError),
    VEXA_NAMED(kAudioHardwareBadStreamError),
    VEXA_NAMED(kAudioHardwareUnsupportedOperationError),
    VEXA_NAMED(kAudioHardwareNotReadyError),
    VEXA_NAMED(kAudioDeviceUnsupportedFormatError),
    VEXA_NAMED(kAudioDevicePermissionsError),
};

#undef VEXA_NAMED

static_assert(std::size(kOsCodeNames) == 93, "the operating-system table has 93 entries");

// Compares every pair once, N(N-1)/2 comparisons, 4278 for the 93-row table; being constexpr, it
// runs inside static_assert at compile time and costs nothing at run time.
template <size_t N> constexpr bool allDistinct(const NamedStatus (&table)[N]) {
    for (size_t i = 0; i < N; ++i) {
        // Starting at i + 1 skips an entry against itself and pairs already compared.
        for (size_t j = i + 1; j < N; ++j) {
            if (table[i].status == table[j].status) {
                return false;
            }
        }
    }
    // No pair matched; with N of 0 or 1 the loops do not run and the table counts as distinct.
    return true;
}
// A value listed twice here, such as two constants with the same number under different names,
// fails the build instead of leaving the second name unreachable by find.
static_assert(allDistinct(kFamilyNames));
// The same rule for the operating-system table; a value present in both tables is caught by
// neither check.
static_assert(allDistinct(kOsCodeNames));

// Takes the array by reference so N is known and the range loop works on both tables; returns the
// first matching name.
template <size_t N> const char* find(const NamedStatus (&table)[N], TSTATUS status) {
    for (const auto& entry : table) {
        if (entry.status == status) {
            return entry.name;
        }
    }
    // nullptr tells the caller to try the next table.
    return nullptr;
}

} // namespace

// The int is converted to TSTATUS once, so both searches compare the same value.
const char* TStatusStringA(int status) {
    const auto value = static_cast<TSTATUS>(status);
    // A hit here returns the identifier, such as "TSTATUS_TIMEOUT".
    if (const char* name = find(kFamilyNames, value)) {
        return name;
    }
    // A common code returns its description, such as "I/O timeout" for kIOReturnTimeout, while a
    // USB or audio code returns its identifier.
    if (const char* name = find(kOsCodeNames, value)) {
        return name;
    }
    // Also a string literal, so callers handle every result the same way.
    return "unknown";
}

} // namespace Pellix
