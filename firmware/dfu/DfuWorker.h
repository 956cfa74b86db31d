#pragma once

#include "firmware/dfu/DfuDevice.h"
#include "firmware/dfu/DfuImage.h"
#include "transport/usb/DfuInterfaceEnumerator.h"
#include "transport/usb/TbUsbVidPidList.h"

#include <VexaAPI/DfuApi.h>
#include <VexaAPI/TStatus.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Pellix {

// One DFU process (download, upload or revert) on its own thread: brings the device into
// DFU mode, runs the procedure, restarts the device into its application and, on request,
// waits until it is back. A restarted device is found again by its USB location ID.
//
// States: Idle -> (start) Initializing -> [EnteringDfuMode] -> InProgress ->
// [EnteringAppMode] -> Finished or Failed -> (EndDfuProc) Idle. Only Idle accepts a start.
//
// Threads: the caller's thread starts, polls, aborts and ends; the worker thread runs the
// process. Locks are taken worker mutex first, then the device's.
class DfuWorker {
public:
    enum ProcType : uint32_t { kDownload = 1, kUpload = 2, kRevert = 3 };

    static constexpr uint32_t kFlagNoRestart = DFU_PROC_FLAG_NO_RESTART;
    static constexpr uint32_t kFlagWaitForApplication = DFU_PROC_FLAG_WAIT_FOR_APP;
    static constexpr uint32_t kSearchTimeoutMs = 120000;
    static constexpr uint32_t kSearchStepMs = 1000;
    static constexpr uint32_t kEndWaitMs = 200;

    DfuWorker() = default;
    // Ends a process that still runs (aborting it).
    ~DfuWorker();
    DfuWorker(const DfuWorker&) = delete;
    DfuWorker& operator=(const DfuWorker&) = delete;

    // Opens the deviceIndex-th interface of `enumerator` and starts the process on it.
    // `image` is the image to download (copied; unused by the other types).
    TSTATUS StartDfuProc(ProcType type, const DfuImage* image, DfuInterfaceEnumerator& enumerator,
                         uint32_t deviceIndex, uint32_t parameter, uint32_t flags);
    TSTATUS GetDfuStatus(tagDfuProcState& state, uint32_t& done, uint32_t& total, int& error);
    // Waits for the thread (aborting it if it does not end within 200 ms), closes the device,
    // drops the images and returns to Idle. TSTATUS_ABORTED when the process had to be
    // aborted, 0 otherwise.
    TSTATUS EndDfuProc();
    // Asks a running process to stop at its next abort point. Thread-safe.
    void AbortRequest();
    // The image read back by the last upload; allowed in Idle, Finished and Failed only.
    TSTATUS GetUploadedImage(uint8_t* buffer, uint32_t size, uint32_t& outSize);
    // The size of that image; false when there is none.
    bool GetUploadedImageSize(uint32_t& size) const;

    void SetState(tagDfuProcState state);
    void SetDownloadFailed(TSTATUS code);

    static const char* StrDfuProcState(uint32_t state);

private:
    // The thread's body; its result decides Finished or Failed.
    TSTATUS Run();
    void ThreadMain();
    TSTATUS FindAndOpenDevice(bool dfuMode);
    // Device phase: waits until the device is on the bus in the wanted mode (in DFU mode,
    // also selects its configuration). `elapsedMs` counts the passes of both phases.
    TSTATUS WaitForDevice(DfuInterfaceEnumerator& enumerator, bool dfuMode, uint32_t& elapsedMs);
    // Interface phase: opens the device's DFU interface.
    TSTATUS OpenDeviceInterface(DfuInterfaceEnumerator& enumerator, uint32_t& elapsedMs);
    TSTATUS SearchPassAllowed(uint32_t elapsedMs) const;
    bool WaitForThreadEnd(uint32_t ms) const;

    DfuDevice device_;
    std::thread thread_;
    std::atomic<bool> threadRunning_{false};

    mutable std::mutex mutex_;
    tagDfuProcState state_ = DfuProcState_Idle; // guarded by mutex_
    TSTATUS error_ = TSTATUS_SUCCESS;           // guarded by mutex_
    DfuImage image_;                            // written under mutex_ while a thread runs
    bool uploaded_ = false;                     // guarded by mutex_

    // Set by the caller's thread, read by the worker between blocks, polls and passes.
    std::atomic<bool> abort_{false};

    // Set before the thread starts, then read by it alone.
    ProcType type_ = kDownload;
    uint32_t parameter_ = 0;
    tagDfuDeviceProperties properties_{};
    TbUsbVidPidList vidPids_;
    uint32_t searchTimeoutMs_ = kSearchTimeoutMs;
    bool restartAfterwards_ = true;
    bool waitForApplication_ = false;
};

} // namespace Pellix
