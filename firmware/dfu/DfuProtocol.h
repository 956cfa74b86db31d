#pragma once

#include <cstdint>

// The wire side of DFU 1.1 as the family's devices speak it: the class requests, the
// device's states and status codes, and the family's vendor-specific class requests.
namespace Pellix::Dfu {

// Class requests (bRequest), all addressed to the DFU interface.
enum Request : uint8_t {
    kDetach = 0,
    kDnload = 1,
    kUpload = 2,
    kGetStatus = 3,
    kClrStatus = 4,
    kGetState = 5,
    kAbort = 6,
    // The family's own, class OUT without data.
    kRevertToFactory = 0xF1,
    kRestartIntoDfu = 0xF2,
    kRestartIntoApplication = 0xF3,
    kSelectImage = 0xF4,
};

// bmRequestType of a class request to an interface.
inline constexpr uint8_t kClassOutToInterface = 0x21;
inline constexpr uint8_t kClassInToInterface = 0xA1;

enum State : uint8_t {
    kAppIdle = 0,
    kAppDetach = 1,
    kDfuIdle = 2,
    kDfuDnloadSync = 3,
    kDfuDnbusy = 4,
    kDfuDnloadIdle = 5,
    kDfuManifestSync = 6,
    kDfuManifest = 7,
    kDfuManifestWaitReset = 8,
    kDfuUploadIdle = 9,
    kDfuError = 10,
};
inline constexpr uint8_t kLastState = kDfuError;

enum Status : uint8_t {
    kOk = 0,
    kErrTarget = 1,
    kErrFile = 2,
    kErrWrite = 3,
    kErrErase = 4,
    kErrCheckErased = 5,
    kErrProg = 6,
    kErrVerify = 7,
    kErrAddress = 8,
    kErrNotDone = 9,
    kErrFirmware = 10,
    kErrVendor = 11,
    kErrUsbr = 12,
    kErrPor = 13,
    kErrUnknown = 14,
    kErrStalledPkt = 15,
};

// Interface class and subclass of a DFU interface.
inline constexpr uint8_t kInterfaceClass = 0xFE;
inline constexpr uint8_t kInterfaceSubClass = 0x01;

// Time-outs of the requests, in milliseconds.
inline constexpr uint32_t kStandardRequestTimeoutMs = 5000;
inline constexpr uint32_t kRestartRequestTimeoutMs = 1000;
inline constexpr uint32_t kSelectImageTimeoutMs = 5000;

// No control request carries more than this, whatever the device announces.
inline constexpr uint32_t kMaxTransferSize = 4096;

// The 6-byte answer of DFU_GETSTATUS.
struct StatusAnswer {
    uint8_t bStatus = 0;
    uint32_t bwPollTimeout = 0; // 24 bits on the wire, little-endian, milliseconds
    uint8_t bState = 0;
    uint8_t iString = 0;
};
inline constexpr uint32_t kStatusAnswerSize = 6;

} // namespace Pellix::Dfu
