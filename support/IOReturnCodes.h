/*
 * Defines the status constants as constexpr uint32_t values, usable in constant expressions. They
 * fall into three groups: common codes, USB errors, and audio hardware errors built from
 * four-character strings by FourCC. Every constant except kIOReturnSuccess is listed in
 * kOsCodeNames in TStatusString.cpp, which rejects repeated values at compile time and asserts
 * exactly 93 entries, so a new code here needs a value of its own and a changed count there.
 */
#pragma once

#include <cstdint>

// Operating-system return codes that the USB access layer passes through as statuses.
// The codes keep the values hosts of this family already know; the Linux implementation
// maps libusb and errno failures onto them. Every code here has a name in TStatusStringA.
namespace Pellix::IOReturn {

// Common return codes (system 0x38, common subsystem).
constexpr uint32_t kIOReturnSuccess = 0;
// From here each value is one above the previous except where noted, so a value cannot be derived
// from its position.
constexpr uint32_t kIOReturnError = 0xE00002BC;
constexpr uint32_t kIOReturnNoMemory = 0xE00002BD;
constexpr uint32_t kIOReturnNoResources = 0xE00002BE;
constexpr uint32_t kIOReturnIPCError = 0xE00002BF;
constexpr uint32_t kIOReturnNoDevice = 0xE00002C0;
constexpr uint32_t kIOReturnNotPrivileged = 0xE00002C1;
constexpr uint32_t kIOReturnBadArgument = 0xE00002C2;
constexpr uint32_t kIOReturnLockedRead = 0xE00002C3;
constexpr uint32_t kIOReturnLockedWrite = 0xE00002C4;
constexpr uint32_t kIOReturnExclusiveAccess = 0xE00002C5;
constexpr uint32_t kIOReturnBadMessageID = 0xE00002C6;
constexpr uint32_t kIOReturnUnsupported = 0xE00002C7;
constexpr uint32_t kIOReturnVMError = 0xE00002C8;
constexpr uint32_t kIOReturnInternalError = 0xE00002C9;
constexpr uint32_t kIOReturnIOError = 0xE00002CA;
// Two above kIOReturnIOError: no constant here has the value between them.
constexpr uint32_t kIOReturnCannotLock = 0xE00002CC;
constexpr uint32_t kIOReturnNotOpen = 0xE00002CD;
constexpr uint32_t kIOReturnNotReadable = 0xE00002CE;
constexpr uint32_t kIOReturnNotWritable = 0xE00002CF;
constexpr uint32_t kIOReturnNotAligned = 0xE00002D0;
constexpr uint32_t kIOReturnBadMedia = 0xE00002D1;
constexpr uint32_t kIOReturnStillOpen = 0xE00002D2;
constexpr uint32_t kIOReturnRLDError = 0xE00002D3;
constexpr uint32_t kIOReturnDMAError = 0xE00002D4;
constexpr uint32_t kIOReturnBusy = 0xE00002D5;
constexpr uint32_t kIOReturnTimeout = 0xE00002D6;
constexpr uint32_t kIOReturnOffline = 0xE00002D7;
constexpr uint32_t kIOReturnNotReady = 0xE00002D8;
constexpr uint32_t kIOReturnNotAttached = 0xE00002D9;
constexpr uint32_t kIOReturnNoChannels = 0xE00002DA;
constexpr uint32_t kIOReturnNoSpace = 0xE00002DB;
// Again two above the code before it.
constexpr uint32_t kIOReturnPortExists = 0xE00002DD;
constexpr uint32_t kIOReturnCannotWire = 0xE00002DE;
constexpr uint32_t kIOReturnNoInterrupt = 0xE00002DF;
constexpr uint32_t kIOReturnNoFrames = 0xE00002E0;
constexpr uint32_t kIOReturnMessageTooLarge = 0xE00002E1;
constexpr uint32_t kIOReturnNotPermitted = 0xE00002E2;
constexpr uint32_t kIOReturnNoPower = 0xE00002E3;
constexpr uint32_t kIOReturnNoMedia = 0xE00002E4;
constexpr uint32_t kIOReturnUnformattedMedia = 0xE00002E5;
constexpr uint32_t kIOReturnUnsupportedMode = 0xE00002E6;
constexpr uint32_t kIOReturnUnderrun = 0xE00002E7;
constexpr uint32_t kIOReturnOverrun = 0xE00002E8;
constexpr uint32_t kIOReturnDeviceError = 0xE00002E9;
constexpr uint32_t kIOReturnNoCompletion = 0xE00002EA;
constexpr uint32_t kIOReturnAborted = 0xE00002EB;
constexpr uint32_t kIOReturnNoBandwidth = 0xE00002EC;
constexpr uint32_t kIOReturnNotResponding = 0xE00002ED;
constexpr uint32_t kIOReturnIsoTooOld = 0xE00002EE;
constexpr uint32_t kIOReturnIsoTooNew = 0xE00002EF;
constexpr uint32_t kIOReturnNotFound = 0xE00002F0;

// USB family errors: host controller completion codes.
constexpr uint32_t kIOUSBCRCErr = 0xE0004001;
// These rise by one, except that kIOUSBPIDCheckErr is three above kIOUSBDataToggleErr and
// kIOUSBReserved1Err three above kIOUSBWrongPIDErr.
constexpr uint32_t kIOUSBBitstufErr = 0xE0004002;
constexpr uint32_t kIOUSBDataToggleErr = 0xE0004003;
constexpr uint32_t kIOUSBPIDCheckErr = 0xE0004006;
constexpr uint32_t kIOUSBWrongPIDErr = 0xE0004007;
constexpr uint32_t kIOUSBReserved1Err = 0xE000400A;
constexpr uint32_t kIOUSBReserved2Err = 0xE000400B;
constexpr uint32_t kIOUSBBufferOverrunErr = 0xE000400C;
constexpr uint32_t kIOUSBBufferUnderrunErr = 0xE000400D;
constexpr uint32_t kIOUSBNotSent1Err = 0xE000400E;
constexpr uint32_t kIOUSBNotSent2Err = 0xE000400F;
constexpr uint32_t kIOUSBLinkErr = 0xE0004010;

// USB family errors: transfers, pipes and configuration.
constexpr uint32_t kIOUSBClearPipeStallNotRecursive = 0xE0004048;
// Consecutive runs with gaps: kIOUSBConfigNotFound is four above kIOUSBPortWasSuspended, and
// kIOUSBNotEnoughPowerErr six above kIOUSBEndpointNotFound.
constexpr uint32_t kIOUSBDeviceNotHighSpeed = 0xE0004049;
constexpr uint32_t kIOUSBSyncRequestOnWLThread = 0xE000404A;
constexpr uint32_t kIOUSBHighSpeedSplitError = 0xE000404B;
constexpr uint32_t kIOUSBLowLatencyFrameListNotPreviouslyAllocated = 0xE000404C;
constexpr uint32_t kIOUSBLowLatencyBufferNotPreviouslyAllocated = 0xE000404D;
constexpr uint32_t kIOUSBInterfaceNotFound = 0xE000404E;
constexpr uint32_t kIOUSBPipeStalled = 0xE000404F;
constexpr uint32_t kIOUSBTransactionReturned = 0xE0004050;
constexpr uint32_t kIOUSBTransactionTimeout = 0xE0004051;
constexpr uint32_t kIOUSBPortWasSuspended = 0xE0004052;
constexpr uint32_t kIOUSBConfigNotFound = 0xE0004056;
constexpr uint32_t kIOUSBEndpointNotFound = 0xE0004057;
constexpr uint32_t kIOUSBNotEnoughPowerErr = 0xE000405D;
constexpr uint32_t kIOUSBNotEnoughPipesErr = 0xE000405E;
constexpr uint32_t kIOUSBNoAsyncPortErr = 0xE000405F;
constexpr uint32_t kIOUSBTooManyPipesErr = 0xE0004060;
constexpr uint32_t kIOUSBUnknownPipeErr = 0xE0004061;

// Audio hardware errors: four-character codes read as big-endian 32-bit values.
constexpr uint32_t FourCC(const char (&code)[5]) {
    // The parameter is four characters plus the terminator, so only a four-character literal
    // compiles. Each character is cast to unsigned char first, so one above 0x7F is not
    // sign-extended into the upper bits; the first character lands in the top byte.
    return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// "stop" gives 0x73746F70: 's' 0x73, 't' 0x74, 'o' 0x6F, 'p' 0x70.
constexpr uint32_t kAudioHardwareNotRunningError = FourCC("stop");
constexpr uint32_t kAudioHardwareUnspecifiedError = FourCC("what");
constexpr uint32_t kAudioHardwareUnknownPropertyError = FourCC("who?");
// Punctuation is packed like letters, so "!siz" gives 0x2173697A.
constexpr uint32_t kAudioHardwareBadPropertySizeError = FourCC("!siz");
constexpr uint32_t kAudioHardwareIllegalOperationError = FourCC("nope");
constexpr uint32_t kAudioHardwareBadObjectError = FourCC("!obj");
constexpr uint32_t kAudioHardwareBadDeviceError = FourCC("!dev");
constexpr uint32_t kAudioHardwareBadStreamError = FourCC("!str");
constexpr uint32_t kAudioHardwareUnsupportedOperationError = FourCC("unop");
constexpr uint32_t kAudioHardwareNotReadyError = FourCC("nrdy");
constexpr uint32_t kAudioDeviceUnsupportedFormatError = FourCC("!dat");
constexpr uint32_t kAudioDevicePermissionsError = FourCC("!hog");

} // namespace Pellix::IOReturn
