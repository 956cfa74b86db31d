#pragma once

#include "firmware/dfu/DfuDeviceInterface.h"
#include "firmware/dfu/DfuFunctionalDescriptor.h"
#include "firmware/dfu/DfuImage.h"
#include "firmware/dfu/DfuProtocol.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace Pellix {

// The DFU 1.1 procedures on one opened DFU interface: bringing the device to dfuIDLE,
// download, upload, revert and restart, with their polling, time-outs and abort points.
// Every operation returns a status (0 = success); transfer errors of the stack pass through
// unchanged; a device in dfuERROR gives TSTATUS_DFU_STATE_ERROR | bStatus. Never throws.
//
// The procedures run on one thread. Another thread may read the progress counters and
// request an abort at any time.
class DfuDevice : public DfuDeviceInterface {
public:
    static constexpr uint32_t kUploadBufferSize = 1048576;
    // dfuDNBUSY (per block) and dfuMANIFEST answers waited for before giving up.
    static constexpr unsigned kPollBudget = 100;
    // The pause that lets a device settle before a procedure starts.
    static constexpr std::chrono::milliseconds kSettleTime{1000};

    // True when the device runs its DFU-mode firmware: the current configuration has one
    // interface, the opened one, number 0, of the DFU class, with a functional descriptor.
    bool IsDfuMode();
    // The functional descriptor of the opened interface in the current configuration.
    TSTATUS QueryDfuFuncDesc(DfuFunctionalDescriptor& descriptor);
    // Brings the device from any state that allows it back to dfuIDLE.
    TSTATUS EnsureDfuIDLE();

    // Sends the image; `parameter` is not used. A device that is not manifestation
    // tolerant ends it at its first dfuMANIFEST answer; with the will-detach bit it leaves
    // the bus by itself then, and the interface is closed (LeftBusAfterManifestation()).
    TSTATUS ExecuteDownload(const DfuImage& image, uint32_t parameter);
    // Reads image `imageNumber` back into `image` (at most kUploadBufferSize bytes).
    TSTATUS ExecuteUpload(DfuImage& image, uint8_t imageNumber);
    TSTATUS ExecuteRevert();
    // Restarts the device into DFU mode or into its application.
    TSTATUS RebootDevice(bool toDfu);
    // Starts a new transfer: clears the abort flag, total = the image's length (0 without
    // one), done = 0.
    void Reset(const DfuImage* image);
    TSTATUS SelectImage(uint16_t imageNumber);

    // The class requests, one control transfer each.
    TSTATUS DfuDetach(uint16_t timeoutMs);
    TSTATUS DfuDnload(const uint8_t* data, uint32_t length, uint16_t block);
    TSTATUS DfuUpload(uint8_t* buffer, uint32_t length, uint16_t block, uint32_t& received);
    // An answer of other than 6 bytes gives TSTATUS_INVALID_BUFFER_SIZE.
    TSTATUS DfuGetStatus(Dfu::StatusAnswer& answer, uint32_t* pollTimeoutMs);
    TSTATUS DfuClrStatus();
    // An answer of other than 1 byte gives TSTATUS_INVALID_BUFFER_SIZE.
    TSTATUS DfuGetState(uint8_t& state);
    TSTATUS DfuAbort();

    // Thread-safe.
    void RequestAbort() { abort_.store(true); }
    bool AbortRequested() const { return abort_.load(); }
    void GetProgress(uint32_t& done, uint32_t& total) const;

    // The last download ended with the device leaving the bus by itself after manifestation.
    bool LeftBusAfterManifestation() const { return leftBusAfterManifestation_; }
    const DfuFunctionalDescriptor& FunctionalDescriptor() const { return functional_; }

    static const char* DfuStateStr(uint32_t state);
    static const char* DfuStatusStr(uint32_t status);

private:
    TSTATUS DoDownload(const DfuImage& image, uint32_t blockSize);
    TSTATUS Manifest(uint16_t block);
    // min(wTransferSize, 4096); 0 for a descriptor that announces no transfer size.
    uint32_t BlockSize() const;
    void AddDone(uint32_t bytes);
    // Waits `ms` through the process clock; an abort request cuts the wait short.
    void WaitUnlessAborted(uint32_t ms);
    TSTATUS AbortTransfer();

    mutable std::mutex mutex_;
    uint32_t total_ = 0; // guarded by mutex_
    uint32_t done_ = 0;  // guarded by mutex_
    // Written by other threads (an end or abort request), read between blocks and polls.
    std::atomic<bool> abort_{false};
    DfuFunctionalDescriptor functional_;
    std::array<uint8_t, Dfu::kStatusAnswerSize> lastStatus_{};
    bool leftBusAfterManifestation_ = false;
};

} // namespace Pellix
