/*
 * Drives one USB DFU interface through the standard DFU class requests. It downloads an image
 * block by block and then manifests it, uploads an image into memory, reverts to factory firmware,
 * and reboots the device. The small request wrappers sit on ClassRequestOut and ClassRequestIn.
 * The procedures call EnsureDfuIDLE before a transfer and then follow the device's state machine
 * by polling DFU_GETSTATUS. Progress counters are shared under mutex_ with GetProgress callers.
 * Reset sets the total and clears the abort flag, which is checked before each request and between
 * wait slices.
 */
#include "firmware/dfu/DfuDevice.h"

#include "support/Clock.h"

#include <algorithm>
#include <new>
#include <vector>

namespace Pellix {

using namespace Dfu;

namespace {

// Long waits are cut into slices so that an abort request is seen within one slice.
constexpr uint32_t kWaitSliceMs = 100;

// A plain sleep with no abort checks, used only for the settle pause before the first state query.
void Sleep(std::chrono::milliseconds duration) {
    ORV::Support::processClock()->sleepFor(duration);
}

// ORs the device's bStatus into the family code, so a device reporting bStatus 3 (errWRITE in
// DfuStatusStr) yields TSTATUS_DFU_STATE_ERROR | 3.
TSTATUS DeviceErrorStatus(const StatusAnswer& answer) {
    return TSTATUS_DFU_STATE_ERROR | answer.bStatus;
}

} // namespace

// Meant to run before a procedure. It clears a leftover abort request and resets progress; total
// stays 0 without an image, which suits uploads whose size is unknown.
void DfuDevice::Reset(const DfuImage* image) {
    std::lock_guard lock(mutex_);
    abort_.store(false);
    total_ = image != nullptr ? image->Length() : 0;
    done_ = 0;
}

// Both values are copied under one lock, so a caller never sees done_ from one block paired with
// an older total_.
void DfuDevice::GetProgress(uint32_t& done, uint32_t& total) const {
    std::lock_guard lock(mutex_);
    done = done_;
    total = total_;
}

void DfuDevice::AddDone(uint32_t bytes) {
    std::lock_guard lock(mutex_);
    done_ += bytes;
}

// A 250 ms wait becomes slices of 100, 100 and 50 ms. An abort request set mid-wait is noticed
// after the current slice and ends the wait early, without signalling anything to the caller.
void DfuDevice::WaitUnlessAborted(uint32_t ms) {
    auto clock = ORV::Support::processClock();
    while (ms != 0 && !AbortRequested()) {
        const uint32_t slice = std::min(ms, kWaitSliceMs);
        clock->sleepFor(std::chrono::milliseconds(slice));
        ms -= slice;
    }
}

// Caps the device's announced transfer size at kMaxTransferSize. A descriptor announcing 0 yields
// 0, which both procedures reject.
uint32_t DfuDevice::BlockSize() const {
    return std::min<uint32_t>(functional_.wTransferSize(), kMaxTransferSize);
}

// --- Requests ---

TSTATUS DfuDevice::DfuDetach(uint16_t timeoutMs) {
    // DFU_DETACH carries the detach timeout in wValue rather than sending it as data.
    return ClassRequestOut(kDetach, timeoutMs, kStandardRequestTimeoutMs, nullptr, 0, nullptr);
}

// The block number travels in wValue; a zero-length call is the end-of-image marker that Manifest
// sends.
TSTATUS DfuDevice::DfuDnload(const uint8_t* data, uint32_t length, uint16_t block) {
    return ClassRequestOut(kDnload, block, kStandardRequestTimeoutMs, data, length, nullptr);
}

TSTATUS DfuDevice::DfuUpload(uint8_t* buffer, uint32_t length, uint16_t block, uint32_t& received) {
    return ClassRequestIn(kUpload, block, kStandardRequestTimeoutMs, buffer, length, &received);
}

// The status answer must be exactly kStatusAnswerSize bytes; a short answer is rejected before any
// field is decoded, and lastStatus_ is left unchanged.
TSTATUS DfuDevice::DfuGetStatus(StatusAnswer& answer, uint32_t* pollTimeoutMs) {
    std::array<uint8_t, kStatusAnswerSize> raw{};
    uint32_t received = 0;
    TSTATUS status = ClassRequestIn(kGetStatus, 0, kStandardRequestTimeoutMs, raw.data(),
                                    kStatusAnswerSize, &received);
    if (status != TSTATUS_SUCCESS) {
        return status;
    }
    if (received != kStatusAnswerSize) {
        return TSTATUS_INVALID_BUFFER_SIZE;
    }
    lastStatus_ = raw;
    answer.bStatus = raw[0];
    // bwPollTimeout is a 3-byte little-endian value: bytes 0x10, 0x27, 0x00 give 0x2710, which is
    // 10000 ms.
    answer.bwPollTimeout = raw[1] | (raw[2] << 8) | (raw[3] << 16);
    answer.bState = raw[4];
    answer.iString = raw[5];
    if (pollTimeoutMs != nullptr) {
        *pollTimeoutMs = answer.bwPollTimeout;
    }
    return TSTATUS_SUCCESS;
}

TSTATUS DfuDevice::DfuClrStatus() {
    return ClassRequestOut(kClrStatus, 0, kStandardRequestTimeoutMs, nullptr, 0, nullptr);
}

TSTATUS DfuDevice::DfuGetState(uint8_t& state) {
    uint8_t answer = 0;
    uint32_t received = 0;
    TSTATUS status = ClassRequestIn(kGetState, 0, kStandardRequestTimeoutMs, &answer, 1, &received);
    if (status != TSTATUS_SUCCESS) {
        return status;
    }
    if (received != 1) {
        return TSTATUS_INVALID_BUFFER_SIZE;
    }
    state = answer;
    return TSTATUS_SUCCESS;
}

TSTATUS DfuDevice::DfuAbort() {
    return ClassRequestOut(kAbort, 0, kStandardRequestTimeoutMs, nullptr, 0, nullptr);
}

TSTATUS DfuDevice::SelectImage(uint16_t imageNumber) {
    return ClassRequestOut(kSelectImage, imageNumber, kSelectImageTimeoutMs, nullptr, 0, nullptr);
}

TSTATUS DfuDevice::RebootDevice(bool toDfu) {
    return ClassRequestOut(toDfu ? kRestartIntoDfu : kRestartIntoApplication, 0,
                           kRestartRequestTimeoutMs, nullptr, 0, nullptr);
}

// --- Descriptors and mode ---

TSTATUS DfuDevice::QueryDfuFuncDesc(DfuFunctionalDescriptor& descriptor) {
    // The descriptor is reset first, so on any failure the caller is left holding an empty
    // descriptor instead of stale values.
    descriptor = {};
    if (!IsOpened()) {
        return TSTATUS_NOT_OPENED;
    }
    const uint8_t* configuration = Device().GetCurrentConfigurationDescriptor();
    if (configuration == nullptr) {
        return TSTATUS_FAILED;
    }
    // The stack hands out at least the configuration header and wTotalLength bytes.
    const uint16_t totalLength = static_cast<uint16_t>(configuration[2] | configuration[3] << 8);
    return FindDfuFunctionalDescriptor({configuration, totalLength}, InterfaceNumber(), descriptor);
}

bool DfuDevice::IsDfuMode() {
    if (!IsOpened()) {
        return false;
    }
    const uint8_t* configuration = Device().GetCurrentConfigurationDescriptor();
    // Byte 4 of a configuration descriptor is bNumInterfaces, so only single-interface
    // configurations count as DFU mode.
    if (configuration == nullptr || configuration[4] != 1) {
        return false;
    }
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
    if (Interface().GetInterfaceClass(interfaceClass) != TSTATUS_SUCCESS ||
        Interface().GetInterfaceSubClass(interfaceSubClass) != TSTATUS_SUCCESS ||
        interfaceClass != kInterfaceClass || interfaceSubClass != kInterfaceSubClass) {
        return false;
    }
    DfuFunctionalDescriptor descriptor;
    // Besides a DFU class and subclass, the interface must carry a functional descriptor and be
    // interface 0.
    return QueryDfuFuncDesc(descriptor) == TSTATUS_SUCCESS && InterfaceNumber() == 0;
}

// Brings the device to dfuIDLE with at most one corrective request. Transfer and manifest-sync
// states are aborted, and an error state is cleared. States that cannot be left by a request are
// refused outright.
TSTATUS DfuDevice::EnsureDfuIDLE() {
    uint8_t state = 0;
    if (TSTATUS status = DfuGetState(state); status != TSTATUS_SUCCESS) {
        return status;
    }
    TSTATUS status = TSTATUS_SUCCESS;
    switch (state) {
    case kDfuIdle:
        return TSTATUS_SUCCESS;
    case kDfuDnloadSync:
    case kDfuDnloadIdle:
    case kDfuManifestSync:
    case kDfuUploadIdle:
        status = DfuAbort();
        break;
    case kDfuError:
        status = DfuClrStatus();
        break;
    default: // appIDLE, appDETACH, dfuDNBUSY, dfuMANIFEST, dfuMANIFEST_WAIT_RESET, unknown
        return TSTATUS_INVALID_DEVICE_STATE;
    }
    if (status != TSTATUS_SUCCESS) {
        return status;
    }
    // The state is read again because a device may accept the abort or clear request and still not
    // be idle.
    if (status = DfuGetState(state); status != TSTATUS_SUCCESS) {
        return status;
    }
    return state == kDfuIdle ? TSTATUS_SUCCESS : TSTATUS_INVALID_DEVICE_STATE;
}

// --- Procedures ---

TSTATUS DfuDevice::AbortTransfer() {
    DfuAbort(); // best effort: the process ends as aborted whatever the device answers
    return TSTATUS_ABORTED;
}

TSTATUS DfuDevice::ExecuteDownload(const DfuImage& image, uint32_t /*parameter*/) {
    // Cleared up front so the flag only ever reports the current run.
    leftBusAfterManifestation_ = false;
    if (!IsOpened()) {
        return TSTATUS_NOT_OPENED;
    }
    if (TSTATUS status = QueryDfuFuncDesc(functional_); status != TSTATUS_SUCCESS) {
        return status;
    }
    if (!functional_.CanDownload()) {
        return TSTATUS_NOT_SUPPORTED;
    }
    // A device announcing no transfer size would have every block carry nothing.
    const uint32_t blockSize = BlockSize();
    if (blockSize == 0) {
        return TSTATUS_INVALID_DESCRIPTOR;
    }
    // The pause gives the device time to settle before its state is queried.
    Sleep(kSettleTime);
    if (TSTATUS status = EnsureDfuIDLE(); status != TSTATUS_SUCCESS) {
        return status;
    }
    return DoDownload(image, blockSize);
}

TSTATUS DfuDevice::DoDownload(const DfuImage& image, uint32_t blockSize) {
    const uint8_t* data = image.Data();
    const uint32_t length = image.Length();
    uint32_t block = 0;
    // Worked example: a length of 2500 with a block size of 1024 sends blocks 0, 1 and 2 of 1024,
    // 1024 and 452 bytes, then calls Manifest(3). An empty image sends no blocks and calls
    // Manifest(0).
    for (uint32_t offset = 0; offset < length; offset += blockSize, ++block) {
        if (AbortRequested()) {
            return AbortTransfer();
        }
        const uint32_t size = std::min(blockSize, length - offset);
        // Block numbers are truncated to 16 bits, so block 65536 goes out as 0.
        const auto blockNumber = static_cast<uint16_t>(block);
        if (TSTATUS status = DfuDnload(data + offset, size, blockNumber);
            status != TSTATUS_SUCCESS) {
            return status;
        }
        StatusAnswer answer;
        if (TSTATUS status = DfuGetStatus(answer, nullptr); status != TSTATUS_SUCCESS) {
            return status;
        }
        // The busy-poll budget restarts for every block.
        unsigned busyPolls = 0;
        // The first answer after a block may still be dfuDNLOAD_SYNC; a device that stays
        // there would never finish the block.
        for (bool firstAnswer = true; answer.bState != kDfuDnloadIdle; firstAnswer = false) {
            if (AbortRequested()) {
                return AbortTransfer();
            }
            switch (answer.bState) {
            // On the first answer only, a dfuDNLOAD_SYNC state is polled again at once without
            // waiting.
            case kDfuDnloadSync:
                if (!firstAnswer) {
                    return TSTATUS_INVALID_DEVICE_STATE;
                }
                break;
            // Each busy answer waits the device's requested poll time. After kPollBudget such
            // waits, the next busy answer ends the transfer with a timeout.
            case kDfuDnbusy:
                if (busyPolls == kPollBudget) {
                    return TSTATUS_TIMEOUT;
                }
                WaitUnlessAborted(answer.bwPollTimeout);
                ++busyPolls;
                break;
            case kDfuError:
                return DeviceErrorStatus(answer);
            default:
                return TSTATUS_INVALID_DEVICE_STATE;
            }
            if (TSTATUS status = DfuGetStatus(answer, nullptr); status != TSTATUS_SUCCESS) {
                return status;
            }
        }
        // Progress counts a block only after the device reaches dfuDNLOAD_IDLE for it.
        AddDone(size);
    }
    return Manifest(static_cast<uint16_t>(block));
}

TSTATUS DfuDevice::Manifest(uint16_t block) {
    // The zero-length download with the next block number tells the device the image is complete.
    if (TSTATUS status = DfuDnload(nullptr, 0, block); status != TSTATUS_SUCCESS) {
        return status;
    }
    StatusAnswer answer;
    if (TSTATUS status = DfuGetStatus(answer, nullptr); status != TSTATUS_SUCCESS) {
        return status;
    }
    unsigned manifestPolls = 0;
    for (bool firstAnswer = true;; firstAnswer = false) {
        // Reaching dfuIDLE is checked before the abort flag, so a finished manifestation is
        // reported as success even if an abort arrived meanwhile.
        if (answer.bState == kDfuIdle) {
            return TSTATUS_SUCCESS;
        }
        if (AbortRequested()) {
            return AbortTransfer();
        }
        switch (answer.bState) {
        case kDfuManifestSync:
            if (!firstAnswer) {
                return TSTATUS_INVALID_DEVICE_STATE;
            }
            break;
        case kDfuManifest:
            if (manifestPolls == kPollBudget) {
                return TSTATUS_TIMEOUT;
            }
            // A device that is not manifestation-tolerant is given one poll timeout and then
            // treated as done without another status request.
            WaitUnlessAborted(answer.bwPollTimeout);
            if (!functional_.ManifestationTolerant()) {
                // It will not answer again: it waits for a reset, or, with the will-detach
                // bit, leaves the bus and comes back running the new firmware.
                if (functional_.WillDetach()) {
                    Close();
                    leftBusAfterManifestation_ = true;
                }
                return TSTATUS_SUCCESS;
            }
            ++manifestPolls;
            break;
        case kDfuManifestWaitReset:
            return TSTATUS_INVALID_DEVICE_STATE;
        case kDfuError:
            return DeviceErrorStatus(answer);
        default:
            return TSTATUS_INVALID_PARAMETER;
        }
        if (TSTATUS status = DfuGetStatus(answer, nullptr); status != TSTATUS_SUCCESS) {
            return status;
        }
    }
}

TSTATUS DfuDevice::ExecuteUpload(DfuImage& image, uint8_t imageNumber) {
    if (!IsOpened()) {
        return TSTATUS_NOT_OPENED;
    }
    if (TSTATUS status = QueryDfuFuncDesc(functional_); status != TSTATUS_SUCCESS) {
        return status;
    }
    if (!functional_.CanUpload()) {
        return TSTATUS_NOT_SUPPORTED;
    }
    const uint32_t blockSize = BlockSize();
    if (blockSize == 0) {
        return TSTATUS_INVALID_DESCRIPTOR;
    }
    if (TSTATUS status = BeginDfu(0); status != TSTATUS_SUCCESS) {
        return status;
    }
    Sleep(kSettleTime);
    if (TSTATUS status = EnsureDfuIDLE(); status != TSTATUS_SUCCESS) {
        return status;
    }
    if (TSTATUS status = SelectImage(imageNumber); status != TSTATUS_SUCCESS) {
        return status;
    }
    // The buffer has a fixed capacity of kUploadBufferSize, so allocation failure is turned into a
    // status instead of an exception.
    std::vector<uint8_t> buffer;
    try {
        buffer.resize(kUploadBufferSize);
    } catch (const std::bad_alloc&) {
        return TSTATUS_NO_MEMORY;
    }
    uint32_t filled = 0;
    for (uint32_t block = 0;; ++block) {
        if (AbortRequested()) {
            return AbortTransfer();
        }
        // A full buffer with no short reply yet means the image may be larger than the buffer, so
        // the upload is aborted on the device and refused.
        const uint32_t room = kUploadBufferSize - filled;
        if (room == 0) {
            DfuAbort();
            return TSTATUS_INVALID_BUFFER_SIZE;
        }
        // The last request never asks for more than fits.
        const uint32_t asked = std::min(blockSize, room);
        uint32_t received = 0;
        if (TSTATUS status =
                DfuUpload(buffer.data() + filled, asked, static_cast<uint16_t>(block), received);
            status != TSTATUS_SUCCESS) {
            return status;
        }
        // A device reporting more than was asked is clamped, so filled never passes the buffer
        // size.
        received = std::min(received, asked);
        filled += received;
        AddDone(received);
        // A short reply ends the upload. For example, replies of 1024, 1024 and 300 bytes to
        // 1024-byte requests give 2348 bytes. An image that is an exact multiple of the block size
        // ends on a zero-length reply.
        if (received < asked) {
            break;
        }
    }
    // The buffer is trimmed to the bytes actually received before ownership passes to the image.
    buffer.resize(filled);
    image.Assign(std::move(buffer));
    return TSTATUS_SUCCESS;
}

// Unlike the transfers, reverting reads no functional descriptor and does not require dfuIDLE.
TSTATUS DfuDevice::ExecuteRevert() {
    if (!IsOpened()) {
        return TSTATUS_NOT_OPENED;
    }
    if (TSTATUS status = BeginDfu(0); status != TSTATUS_SUCCESS) {
        return status;
    }
    Sleep(kSettleTime);
    return ClassRequestOut(kRevertToFactory, 0, kRestartRequestTimeoutMs, nullptr, 0, nullptr);
}

// --- Names ---

const char* DfuDevice::DfuStateStr(uint32_t state) {
    // Entries are indexed by the DFU state number, so the order must match the state constants;
    // any larger value maps to "unknown".
    static constexpr const char* kNames[] = {
        "appIDLE",          "appDETACH",   "dfuIDLE",
        "dfuDNLOAD_SYNC",   "dfuDNBUSY",   "dfuDNLOAD_IDLE",
        "dfuMANIFEST_SYNC", "dfuMANIFEST", "dfuMANIFEST_WAIT_RESET",
        "dfuUPLOAD_IDLE",   "dfuERROR"};
    return state < std::size(kNames) ? kNames[state] : "unknown";
}

const char* DfuDevice::DfuStatusStr(uint32_t status) {
    // Entries are indexed by the DFU bStatus code; codes past the table map to "unknown".
    static constexpr const char* kNames[] = {
        "dfu_OK",  "errTARGET", "errFILE",    "errWRITE",     "errERASE",    "errCHECK_ERASED",
        "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",   "errFIRMWARE", "errVENDOR",
        "errUSBR", "errPOR",    "errUNKNOWN", "errSTALLEDPKT"};
    return status < std::size(kNames) ? kNames[status] : "unknown";
}

} // namespace Pellix
