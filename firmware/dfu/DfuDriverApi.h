#pragma once

#include "firmware/dfu/DfuImage.h"
#include "firmware/dfu/DfuWorker.h"
#include "transport/usb/DfuInterfaceEnumerator.h"

#include <VexaAPI/DfuApi.h>
#include <VexaAPI/TStatus.h>

#include <cstdint>
#include <mutex>

namespace Pellix {

// The DFU engine as one object: it lists the DFU interfaces of the attached devices, holds
// the image to download and starts, polls and ends one process at a time on its worker.
// The DFU_ entry points act on one process-wide instance; the native backend creates its
// own for a fallback download.
//
// Calling order: EnumerateDevices -> (GetDeviceProperties, choose an index) -> LoadFrom... ->
// StartDfu... -> GetDfuStatus until Finished or Failed -> UnloadFirmwareImage -> EndDfuProc.
// Every method returns a status (0 = success) and never throws. Methods may be called from
// several threads; GetDfuStatus never waits for the others.
class DfuDriverApi {
public:
    DfuDriverApi() = default;
    DfuDriverApi(const DfuDriverApi&) = delete;
    DfuDriverApi& operator=(const DfuDriverApi&) = delete;

    // Lists the DFU interfaces of the devices accepted by `list` (low 16 bits of each
    // field). A null list with a non-zero count gives TSTATUS_INVALID_PARAMETER.
    TSTATUS EnumerateDevices(const tagDfuVidPid* list, uint32_t count);
    // TSTATUS_FAILED (count 0) before the first enumeration.
    TSTATUS GetDeviceCount(uint32_t& count);
    // Opens the index-th interface for a moment and reads its device's properties.
    TSTATUS GetDeviceProperties(uint32_t index, tagDfuDeviceProperties* properties);

    TSTATUS LoadFromBuffer(const uint8_t* data, uint32_t size);
    TSTATUS LoadFromFile(const char* path);
    // which 0: the loaded image; 1: the image read back. TSTATUS_NOT_AVAILABLE when there
    // is no such image; a null size or another `which` gives TSTATUS_INVALID_PARAMETER.
    TSTATUS GetFirmwareImageSize(uint32_t* size, uint32_t which);
    TSTATUS UnloadFirmwareImage();

    // Processes on the deviceIndex-th interface of the last enumeration; flags:
    // DFU_PROC_FLAG_NO_RESTART, DFU_PROC_FLAG_WAIT_FOR_APP.
    TSTATUS StartDfuDownload(uint32_t deviceIndex, uint32_t parameter, uint32_t flags);
    TSTATUS StartDfuUpload(uint32_t deviceIndex, uint32_t imageNumber, uint32_t flags);
    TSTATUS StartDfuRevert(uint32_t deviceIndex, uint32_t flags);
    TSTATUS EndDfuProc();
    TSTATUS GetDfuStatus(tagDfuProcState& state, uint32_t& done, uint32_t& total, int& error);
    // Copies the image read back by the last upload.
    TSTATUS GetFirmwareImage(uint8_t* buffer, uint32_t size, uint32_t* outSize);

private:
    // Guards the enumerator, the loaded image and the starting and ending of processes.
    std::mutex mutex_;
    DfuInterfaceEnumerator enumerator_;
    DfuImage image_;
    DfuWorker worker_;
};

} // namespace Pellix
