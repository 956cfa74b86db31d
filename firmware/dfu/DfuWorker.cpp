/*
 * Runs one DFU process on a worker thread. StartDfuProc checks its input, opens the chosen
 * interface, reads its properties (among them the location ID), shares the image into image_ and
 * starts ThreadMain, which publishes Run's result as Finished or Failed. Run reboots an
 * application-mode device into DFU mode and finds it again through a device phase and then an
 * interface phase that share one time budget, runs the procedure, then restarts the device and, on
 * request, waits for its application. state_, error_, image_ and uploaded_ are read and written
 * under mutex_; abort_ stops a search at its next pass. EndDfuProc must bring the worker back to
 * Idle before another start.
 */
#include "firmware/dfu/DfuWorker.h"

#include "support/Clock.h"
#include "support/PxTraceLogContext.h"
#include "transport/usb/UsbDevice.h"

#include <cstring>
#include <system_error>

namespace Pellix {

namespace {

// WaitForThreadEnd polls threadRunning_ at this interval, so a 200 ms wait is about 20 sleeps.
constexpr uint32_t kEndPollMs = 10;

// Sleeps through the process-wide clock, which a fuzz target replaces with a manual one, so these
// waits cost no real time there.
void SleepMs(uint32_t ms) {
    ORV::Support::processClock()->sleepFor(std::chrono::milliseconds(ms));
}

} // namespace

// Joins the thread before the members it uses are destroyed; destroying a joinable std::thread
// would call std::terminate.
DfuWorker::~DfuWorker() {
    EndDfuProc();
}

const char* DfuWorker::StrDfuProcState(uint32_t state) {
    static constexpr const char* kNames[] = {
        "DfuProcState_Idle",       "DfuProcState_Initializing",    "DfuProcState_EnteringDfuMode",
        "DfuProcState_InProgress", "DfuProcState_EnteringAppMode", "DfuProcState_Finished",
        "DfuProcState_Failed"};
    // Indexed by the numeric state; any value past the seven names, such as 7, gives "unknown".
    return state < std::size(kNames) ? kNames[state] : "unknown";
}

void DfuWorker::SetState(tagDfuProcState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

// Error and Failed are set under one lock, so a poller never sees Failed with the previous error
// code.
void DfuWorker::SetDownloadFailed(TSTATUS code) {
    std::lock_guard lock(mutex_);
    error_ = code;
    state_ = DfuProcState_Failed;
}

// Stops the device's current work and sets the flag that SearchPassAllowed checks before each
// search pass.
void DfuWorker::AbortRequest() {
    device_.RequestAbort();
    abort_.store(true);
}

TSTATUS DfuWorker::StartDfuProc(ProcType type, const DfuImage* image,
                                DfuInterfaceEnumerator& enumerator, uint32_t deviceIndex,
                                uint32_t parameter, uint32_t flags) {
    // Only a download uses an image; for upload and revert it is ignored, even when null.
    const DfuImage* download = type == kDownload ? image : nullptr;
    if (type == kDownload && (image == nullptr || !image->IsLoaded())) {
        return TSTATUS_NO_IMAGE_LOADED;
    }
    {
        std::lock_guard lock(mutex_);
        // A thread not yet joined belongs to a process that was not ended.
        if (state_ != DfuProcState_Idle || thread_.joinable()) {
            return TSTATUS_NOT_ALLOWED;
        }
        // From here on GetUploadedImage no longer offers the previous upload.
        uploaded_ = false;
    }
    device_.Reset(download);
    restartAfterwards_ = (flags & kFlagNoRestart) == 0;
    waitForApplication_ = (flags & kFlagWaitForApplication) != 0;

    if (!enumerator.Os()) {
        return TSTATUS_ENUM_REQUIRED;
    }
    uint32_t count = 0;
    // An index equal to the count is out of range: with 3 devices only 0 to 2 are accepted.
    if (enumerator.GetDeviceCount(count) != TSTATUS_SUCCESS || deviceIndex >= count) {
        return TSTATUS_INVALID_INDEX;
    }
    // Kept so the worker's later searches use the same filter after the caller's enumerator is
    // gone.
    vidPids_ = enumerator.Filter();
    TSTATUS status = device_.Open(enumerator, deviceIndex);
    if (status == TSTATUS_SUCCESS) {
        // properties_.locationId is how the device is recognised after each restart.
        status = device_.GetDeviceProperties(&properties_);
    }
    if (status != TSTATUS_SUCCESS) {
        device_.Close();
        return status;
    }

    // Cleared before the thread exists, so an abort requested earlier does not stop the new
    // process.
    abort_.store(false);
    type_ = type;
    parameter_ = parameter;
    {
        std::lock_guard lock(mutex_);
        error_ = TSTATUS_SUCCESS;
        if (download != nullptr) {
            // Copy shares the caller's bytes, so the caller may free or replace its image while
            // the download runs.
            status = image_.Copy(*download);
        } else {
            image_.Free();
        }
        // On failure the device is closed and the state stays Idle.
        if (status != TSTATUS_SUCCESS) {
            device_.Close();
            return status;
        }
        // Leaving Idle under the lock makes any other start refuse until EndDfuProc.
        state_ = DfuProcState_Initializing;
    }
    try {
        // Set before the thread exists, so WaitForThreadEnd cannot see false for a thread that has
        // not begun.
        threadRunning_.store(true);
        thread_ = std::thread([this] { ThreadMain(); });
    } catch (const std::system_error&) {
        threadRunning_.store(false);
        device_.Close();
        std::lock_guard lock(mutex_);
        image_.Free();
        state_ = DfuProcState_Failed;
        return TSTATUS_FAILED;
    }
    return TSTATUS_SUCCESS;
}

void DfuWorker::ThreadMain() {
    const TSTATUS result = Run();
    if (result != TSTATUS_SUCCESS) {
        tprint_impl<1>("DFU process %u failed: %s (0x%08X)\n", static_cast<unsigned>(type_),
                       TStatusStringA(static_cast<int>(result)), result);
    }
    // The process has ended once its result is published: a caller that saw Finished or
    // Failed then ends it without an abort.
    std::lock_guard lock(mutex_);
    // State and error are published together; threadRunning_ is cleared last, so EndDfuProc's join
    // then only waits for the return.
    if (result == TSTATUS_SUCCESS) {
        state_ = DfuProcState_Finished;
    } else {
        state_ = DfuProcState_Failed;
        error_ = result;
    }
    threadRunning_.store(false);
}

TSTATUS DfuWorker::Run() {
    if (!device_.IsOpened()) {
        return TSTATUS_NOT_OPENED;
    }
    // The restart request's result is ignored; the device search below decides whether it worked.
    if (!device_.IsDfuMode()) {
        SetState(DfuProcState_EnteringDfuMode);
        // The device may restart before it acknowledges: the search below tells.
        device_.RebootDevice(true);
        device_.Close();
        SleepMs(kSearchStepMs);
        if (TSTATUS status = FindAndOpenDevice(true); status != TSTATUS_SUCCESS) {
            return status;
        }
        if (!device_.IsDfuMode()) {
            return TSTATUS_INVALID_MODE;
        }
    }
    DfuFunctionalDescriptor descriptor;
    if (TSTATUS status = device_.QueryDfuFuncDesc(descriptor); status != TSTATUS_SUCCESS) {
        return status;
    }
    SetState(DfuProcState_InProgress);

    TSTATUS status = TSTATUS_SUCCESS;
    switch (type_) {
    case kDownload:
        status = device_.ExecuteDownload(image_, parameter_);
        break;
    case kUpload: {
        DfuImage uploaded;
        // The parameter is narrowed to 8 bits here: 0x105 selects 5.
        status = device_.ExecuteUpload(uploaded, static_cast<uint8_t>(parameter_));
        // A failed or empty upload leaves image_ and uploaded_ as they were.
        if (status == TSTATUS_SUCCESS && uploaded.IsLoaded()) {
            std::lock_guard lock(mutex_);
            image_ = std::move(uploaded);
            uploaded_ = true;
        }
        break;
    }
    case kRevert:
        status = device_.ExecuteRevert();
        break;
    default:
        status = TSTATUS_INTERNAL_ERROR;
        break;
    }
    if (status != TSTATUS_SUCCESS) {
        return status;
    }

    // Without a restart the process ends with the device still in DFU mode.
    if (!restartAfterwards_) {
        device_.Close();
        return TSTATUS_SUCCESS;
    }
    SetState(DfuProcState_EnteringAppMode);
    // A device that left the bus by itself after manifestation restarts into the new
    // firmware on its own; a restart request could only fail on it.
    if (!device_.LeftBusAfterManifestation()) {
        if (status = device_.RebootDevice(false); status != TSTATUS_SUCCESS) {
            return status;
        }
    }
    device_.Close();
    if (!waitForApplication_) {
        return TSTATUS_SUCCESS;
    }
    SleepMs(kSearchStepMs);
    // Waits for the application, which the search recognises by two or more interfaces.
    return FindAndOpenDevice(false);
}

TSTATUS DfuWorker::SearchPassAllowed(uint32_t elapsedMs) const {
    // The time-out is checked first: at 120000 ms elapsed the result is TSTATUS_TIMEOUT even when
    // an abort is pending.
    if (elapsedMs >= searchTimeoutMs_) {
        return TSTATUS_TIMEOUT;
    }
    if (abort_.load()) {
        return TSTATUS_ABORTED;
    }
    return TSTATUS_SUCCESS;
}

TSTATUS DfuWorker::FindAndOpenDevice(bool dfuMode) {
    DfuInterfaceEnumerator enumerator;
    // Shared by both phases, so the budget covers them together: a device found on its third pass
    // (checked at 2000) leaves the interface phase starting at 3000, with 117 passes left.
    uint32_t elapsedMs = 0;
    if (TSTATUS status = WaitForDevice(enumerator, dfuMode, elapsedMs); status != TSTATUS_SUCCESS) {
        return status;
    }
    return OpenDeviceInterface(enumerator, elapsedMs);
}

TSTATUS DfuWorker::WaitForDevice(DfuInterfaceEnumerator& enumerator, bool dfuMode,
                                 uint32_t& elapsedMs) {
    for (;; elapsedMs += kSearchStepMs) {
        if (TSTATUS status = SearchPassAllowed(elapsedMs); status != TSTATUS_SUCCESS) {
            return status;
        }
        bool found = false;
        uint32_t count = 0;
        // A failed enumeration counts as a pass without a device.
        if (enumerator.EnumerateDfuDevices(vidPids_) == TSTATUS_SUCCESS) {
            enumerator.GetDeviceCount(count);
        }
        for (uint32_t i = 0; i < count && !found; ++i) {
            uint32_t location = 0;
            if (!enumerator.GetUsbLocationId(i, location) || location != properties_.locationId) {
                continue;
            }
            // A zero service ends the whole search with TSTATUS_FAILED instead of retrying.
            const uint32_t service = enumerator.GetDevice(i);
            if (service == 0) {
                return TSTATUS_FAILED;
            }
            UsbDevice device;
            if (device.Open(service, true) != TSTATUS_SUCCESS) {
                enumerator.Os()->Release(service);
                continue; // not ready yet (or held by someone else): try the next pass
            }
            const uint8_t* configuration = device.GetConfigurationDescriptorPtr(0);
            if (configuration == nullptr) {
                // Without a configuration descriptor the device is retried on the next pass.
                continue;
            }
            // Offsets 4 and 5 of a standard configuration descriptor hold bNumInterfaces and
            // bConfigurationValue.
            const uint8_t interfaces = configuration[4];
            // A device in DFU mode is taken to expose exactly one interface and an application two
            // or more; in DFU mode the configuration is selected so its interface can then be
            // opened.
            if (dfuMode && interfaces == 1) {
                if (TSTATUS status = device.SetConfiguration(configuration[5]);
                    status != TSTATUS_SUCCESS) {
                    return status;
                }
                found = true;
            } else if (!dfuMode && interfaces >= 2) {
                found = true;
            }
        }
        // Sleeps after every pass, even a successful one, and the success adds that step to
        // elapsedMs.
        SleepMs(kSearchStepMs);
        if (found) {
            elapsedMs += kSearchStepMs;
            return TSTATUS_SUCCESS;
        }
    }
}

TSTATUS DfuWorker::OpenDeviceInterface(DfuInterfaceEnumerator& enumerator, uint32_t& elapsedMs) {
    for (;; elapsedMs += kSearchStepMs) {
        if (TSTATUS status = SearchPassAllowed(elapsedMs); status != TSTATUS_SUCCESS) {
            return status;
        }
        uint32_t count = 0;
        if (enumerator.EnumerateDfuInterfaces(vidPids_) == TSTATUS_SUCCESS) {
            enumerator.GetDeviceCount(count);
        }
        for (uint32_t i = 0; i < count; ++i) {
            // The registry says where each interface sits: only the device's own is opened,
            // so no other device on the bus is disturbed.
            uint32_t location = 0;
            if (!enumerator.GetUsbLocationId(i, location) || location != properties_.locationId) {
                continue;
            }
            // The handle held so far is closed before the new interface is opened.
            device_.Close();
            if (device_.Open(enumerator, i) == TSTATUS_SUCCESS) {
                SleepMs(kSearchStepMs);
                return TSTATUS_SUCCESS;
            }
        }
        // No matching interface opened: the next pass enumerates again.
        SleepMs(kSearchStepMs);
    }
}

TSTATUS DfuWorker::GetDfuStatus(tagDfuProcState& state, uint32_t& done, uint32_t& total,
                                int& error) {
    std::lock_guard lock(mutex_);
    state = state_;
    error = static_cast<int>(error_);
    // The device's progress is read while holding the worker lock, the order the class requires.
    device_.GetProgress(done, total);
    return TSTATUS_SUCCESS;
}

bool DfuWorker::WaitForThreadEnd(uint32_t ms) const {
    auto clock = ORV::Support::processClock();
    // Returns false once `ms` is reached with the thread still running; with 200 it checks at 0,
    // 10, ... 190 ms.
    for (uint32_t waited = 0; threadRunning_.load(); waited += kEndPollMs) {
        if (waited >= ms) {
            return false;
        }
        clock->sleepFor(std::chrono::milliseconds(kEndPollMs));
        std::this_thread::yield();
    }
    return true;
}

TSTATUS DfuWorker::EndDfuProc() {
    TSTATUS result = TSTATUS_SUCCESS;
    if (thread_.joinable()) {
        // The thread first gets 200 ms to end on its own; only then is the abort requested, again
        // every 200 ms until the thread reports its end.
        if (!WaitForThreadEnd(kEndWaitMs)) {
            result = TSTATUS_ABORTED;
            do {
                AbortRequest();
            } while (!WaitForThreadEnd(kEndWaitMs));
        }
        thread_.join();
    }
    // Runs even without a thread, such as after a failed start, so the device is always closed and
    // reset.
    device_.Close();
    device_.Reset(nullptr);
    abort_.store(false);
    std::lock_guard lock(mutex_);
    // Drops the image, so an upload is readable only until this call.
    image_.Free();
    uploaded_ = false;
    state_ = DfuProcState_Idle;
    return result;
}

TSTATUS DfuWorker::GetUploadedImage(uint8_t* buffer, uint32_t size, uint32_t& outSize) {
    std::lock_guard lock(mutex_);
    // Refused while a thread may replace image_.
    if (state_ != DfuProcState_Idle && state_ != DfuProcState_Finished &&
        state_ != DfuProcState_Failed) {
        return TSTATUS_NOT_ALLOWED;
    }
    if (!uploaded_) {
        return TSTATUS_OBJECT_NOT_FOUND;
    }
    // A null or short buffer leaves outSize unchanged: a 1000-byte image and a 512-byte buffer
    // give TSTATUS_BUFFER_TOO_SMALL.
    if (buffer == nullptr || size < image_.Length()) {
        return TSTATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, image_.Data(), image_.Length());
    outSize = image_.Length();
    return TSTATUS_SUCCESS;
}

bool DfuWorker::GetUploadedImageSize(uint32_t& size) const {
    std::lock_guard lock(mutex_);
    if (!uploaded_) {
        return false;
    }
    size = image_.Length();
    return true;
}

} // namespace Pellix
