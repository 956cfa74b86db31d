/*
 * Implements DfuDriverApi by checking arguments, taking mutex_ and handing the call to the
 * enumerator, the loaded image or the worker. Argument checks run before the lock, so a rejected
 * call never waits behind another thread. Queries about the image read back and about process
 * status go to the worker without mutex_, so they do not wait on a start, end or enumeration.
 */
#include "firmware/dfu/DfuDriverApi.h"

#include "firmware/dfu/DfuDevice.h"
#include "transport/usb/TbUsbVidPidList.h"

namespace Pellix {

namespace {
// 255 is the largest uint8_t, the type DfuDevice::ExecuteUpload takes for the image number; the
// download parameter gets the same bound.
constexpr uint32_t kMaxParameter = 255;
} // namespace

TSTATUS DfuDriverApi::EnumerateDevices(const tagDfuVidPid* list, uint32_t count) {
    // Only a null list with entries is rejected; a null list with count 0 enumerates with an empty
    // filter.
    if (list == nullptr && count != 0) {
        return TSTATUS_INVALID_PARAMETER;
    }
    TbUsbVidPidList filter;
    for (uint32_t i = 0; i < count; ++i) {
        // Each field is cut to its low 16 bits, e.g. a vid of 0x10483 becomes 0x0483.
        filter.AddVidPid(static_cast<uint16_t>(list[i].vid), static_cast<uint16_t>(list[i].pid));
    }
    // The filter is built before locking, so only the enumeration itself holds mutex_.
    std::lock_guard lock(mutex_);
    return enumerator_.EnumerateDfuInterfaces(filter);
}

TSTATUS DfuDriverApi::GetDeviceCount(uint32_t& count) {
    std::lock_guard lock(mutex_);
    return enumerator_.GetDeviceCount(count);
}

TSTATUS DfuDriverApi::GetDeviceProperties(uint32_t index, tagDfuDeviceProperties* properties) {
    if (properties == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    // A fresh device per call, opened and closed under the lock, so the interface is held only
    // while its properties are read.
    DfuDevice device;
    TSTATUS status = device.Open(enumerator_, index);
    if (status == TSTATUS_SUCCESS) {
        status = device.GetDeviceProperties(properties);
    }
    device.Close();
    return status;
}

TSTATUS DfuDriverApi::LoadFromBuffer(const uint8_t* data, uint32_t size) {
    if (data == nullptr || size == 0) {
        return TSTATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    // DfuImage copies the bytes, so the caller may free its buffer after the call.
    return image_.LoadFromBuffer({data, size});
}

TSTATUS DfuDriverApi::LoadFromFile(const char* path) {
    if (path == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    return image_.LoadFromFile(path);
}

TSTATUS DfuDriverApi::GetFirmwareImageSize(uint32_t* size, uint32_t which) {
    if (size == nullptr || which > 1) {
        return TSTATUS_INVALID_PARAMETER;
    }
    if (which == 1) {
        // Read back by the worker without mutex_.
        return worker_.GetUploadedImageSize(*size) ? TSTATUS_SUCCESS : TSTATUS_NOT_AVAILABLE;
    }
    std::lock_guard lock(mutex_);
    if (!image_.IsLoaded()) {
        return TSTATUS_NOT_AVAILABLE;
    }
    *size = image_.Length();
    return TSTATUS_SUCCESS;
}

TSTATUS DfuDriverApi::UnloadFirmwareImage() {
    std::lock_guard lock(mutex_);
    image_.Free();
    return TSTATUS_SUCCESS;
}

TSTATUS DfuDriverApi::StartDfuDownload(uint32_t deviceIndex, uint32_t parameter, uint32_t flags) {
    if (parameter > kMaxParameter) {
        return TSTATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    // Download alone passes the loaded image; upload and revert pass nullptr.
    return worker_.StartDfuProc(DfuWorker::kDownload, &image_, enumerator_, deviceIndex, parameter,
                                flags);
}

TSTATUS DfuDriverApi::StartDfuUpload(uint32_t deviceIndex, uint32_t imageNumber, uint32_t flags) {
    if (imageNumber > kMaxParameter) {
        return TSTATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(mutex_);
    return worker_.StartDfuProc(DfuWorker::kUpload, nullptr, enumerator_, deviceIndex, imageNumber,
                                flags);
}

TSTATUS DfuDriverApi::StartDfuRevert(uint32_t deviceIndex, uint32_t flags) {
    std::lock_guard lock(mutex_);
    // Revert takes no parameter, so 0 is passed.
    return worker_.StartDfuProc(DfuWorker::kRevert, nullptr, enumerator_, deviceIndex, 0, flags);
}

TSTATUS DfuDriverApi::EndDfuProc() {
    std::lock_guard lock(mutex_);
    // Under mutex_, so ending cannot interleave with a start of another process.
    return worker_.EndDfuProc();
}

TSTATUS DfuDriverApi::GetDfuStatus(tagDfuProcState& state, uint32_t& done, uint32_t& total,
                                   int& error) {
    // No lock, so status polling never waits on a start, end or enumeration.
    return worker_.GetDfuStatus(state, done, total, error);
}

TSTATUS DfuDriverApi::GetFirmwareImage(uint8_t* buffer, uint32_t size, uint32_t* outSize) {
    if (buffer == nullptr || size == 0 || outSize == nullptr) {
        return TSTATUS_INVALID_PARAMETER;
    }
    // A zero size is rejected here, before the worker is asked.
    return worker_.GetUploadedImage(buffer, size, *outSize);
}

} // namespace Pellix
