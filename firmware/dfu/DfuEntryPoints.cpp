/*
 * Exposes the DFU engine as C functions, each forwarding to one process-wide DfuDriverApi and
 * returning its TSTATUS as a uint32_t. The instance is a function-local static, and createdAtLoad
 * forces its construction during static initialisation rather than at the first call. The version
 * is packed with the major number in the high 16 bits and the minor in the low 16.
 */
#include "firmware/dfu/DfuDriverApi.h"

#include <VexaAPI/DfuApi.h>

namespace {

constexpr uint32_t kApiMajor = 1;
constexpr uint32_t kApiMinor = 0;

// A function-local static is built once, and its construction is thread-safe in C++11 and later.
Pellix::DfuDriverApi& ProcessDfuDriverApi() {
    static Pellix::DfuDriverApi api;
    return api;
}

// Created when the library is loaded, destroyed at process exit (ending a running process).
[[maybe_unused]] Pellix::DfuDriverApi& createdAtLoad = ProcessDfuDriverApi();

} // namespace

extern "C" {

uint32_t DFU_GetApiVersion(void) {
    // Version 1.0 packs to 0x00010000.
    return kApiMajor << 16 | kApiMinor;
}

bool DFU_CheckApiVersion(uint32_t major, uint32_t minor) {
    // Both parts must match exactly, e.g. 1.1 or 2.0 are refused.
    return major == kApiMajor && minor == kApiMinor;
}

uint32_t DFU_EnumerateDevices(const tagDfuVidPid* list, uint32_t count) {
    return ProcessDfuDriverApi().EnumerateDevices(list, count);
}

uint32_t DFU_GetDeviceCount(void) {
    uint32_t count = 0;
    // A failure, such as asking before any enumeration, reads as a count of 0, the same as an
    // enumeration that found nothing.
    if (ProcessDfuDriverApi().GetDeviceCount(count) != Pellix::TSTATUS_SUCCESS) {
        return 0;
    }
    return count;
}

uint32_t DFU_GetDeviceProperties(uint32_t index, tagDfuDeviceProperties* properties) {
    return ProcessDfuDriverApi().GetDeviceProperties(index, properties);
}

uint32_t DFU_LoadFirmwareImageFromBuffer(const uint8_t* data, uint32_t size) {
    return ProcessDfuDriverApi().LoadFromBuffer(data, size);
}

uint32_t DFU_LoadFirmwareImageFromFile(const char* path) {
    return ProcessDfuDriverApi().LoadFromFile(path);
}

uint32_t DFU_GetFirmwareImageSize(uint32_t* size, uint32_t which) {
    return ProcessDfuDriverApi().GetFirmwareImageSize(size, which);
}

uint32_t DFU_UnloadFirmwareImage(void) {
    return ProcessDfuDriverApi().UnloadFirmwareImage();
}

uint32_t DFU_GetFirmwareImage(uint8_t* buffer, uint32_t size, uint32_t* outSize,
                              uint32_t /*reserved*/) {
    return ProcessDfuDriverApi().GetFirmwareImage(buffer, size, outSize);
}

uint32_t DFU_StartDownload(uint32_t deviceIndex, uint32_t parameter, uint32_t flags) {
    return ProcessDfuDriverApi().StartDfuDownload(deviceIndex, parameter, flags);
}

uint32_t DFU_StartUpload(uint32_t deviceIndex, uint32_t imageNumber, uint32_t flags) {
    return ProcessDfuDriverApi().StartDfuUpload(deviceIndex, imageNumber, flags);
}

uint32_t DFU_StartRevertToFactoryImage(uint32_t deviceIndex, uint32_t flags) {
    return ProcessDfuDriverApi().StartDfuRevert(deviceIndex, flags);
}

uint32_t DFU_GetStatus(tagDfuProcState* state, uint32_t* done, uint32_t* total, int* error) {
    // Only state is required; done, total and error may each be null.
    if (state == nullptr) {
        return Pellix::TSTATUS_INVALID_PARAMETER;
    }
    // Locals give the engine somewhere to write, so null output pointers are simply skipped
    // afterwards.
    uint32_t doneValue = 0;
    uint32_t totalValue = 0;
    int errorValue = 0;
    const Pellix::TSTATUS status =
        ProcessDfuDriverApi().GetDfuStatus(*state, doneValue, totalValue, errorValue);
    if (done != nullptr) {
        *done = doneValue;
    }
    if (total != nullptr) {
        *total = totalValue;
    }
    if (error != nullptr) {
        *error = errorValue;
    }
    return status;
}

uint32_t DFU_EndProc(void) {
    return ProcessDfuDriverApi().EndDfuProc();
}

} // extern "C"
