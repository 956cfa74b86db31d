#pragma once

/* The DFU entry points: firmware download, read-back and revert on the family's devices
 * through the library's own DFU engine. Plain C symbols acting on one process-wide engine;
 * every function returns 0 for success or a status of <VexaAPI/TStatus.h> and never throws.
 *
 * Calling order: DFU_EnumerateDevices -> (DFU_GetDeviceProperties, choose an index) ->
 * DFU_LoadFirmwareImageFrom... -> DFU_Start... -> DFU_GetStatus until DfuProcState_Finished
 * or DfuProcState_Failed -> DFU_UnloadFirmwareImage -> DFU_EndProc.
 *
 * The header compiles as C as well as C++. */

#include <VexaAPI/Export.h>

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stdbool.h>
#include <stdint.h>
#endif

/* A vendor/product pair accepted by DFU_EnumerateDevices; only the low 16 bits are used. */
typedef struct tagDfuVidPid {
    uint32_t vid;
    uint32_t pid;
} tagDfuVidPid;

/* What DFU_GetDeviceProperties reports of a device. Strings are NUL-terminated, at most 127
 * characters, each UTF-16 unit narrowed to its low byte. The reserved members stay zero. */
typedef struct tagDfuDeviceProperties {
    uint32_t vendorId;
    uint32_t productId;
    uint32_t bcdDevice;
    char serialNumber[128];
    char manufacturer[128];
    char product[128];
    uint32_t reserved0;
    /* The USB location ID: the same for a physical port across restarts. */
    uint32_t locationId;
    uint8_t reserved[240];
} tagDfuDeviceProperties;

/* The state of a DFU process as DFU_GetStatus reports it (32 bits). */
#ifdef __cplusplus
enum tagDfuProcState : uint32_t {
#else
typedef uint32_t tagDfuProcState;
enum {
#endif
    DfuProcState_Idle = 0,
    DfuProcState_Initializing = 1,
    DfuProcState_EnteringDfuMode = 2,
    DfuProcState_InProgress = 3,
    DfuProcState_EnteringAppMode = 4,
    DfuProcState_Finished = 5,
    DfuProcState_Failed = 6
};

/* Flags of the start functions. */
#define DFU_PROC_FLAG_NO_RESTART 0x10u   /* leave the device in DFU mode afterwards */
#define DFU_PROC_FLAG_WAIT_FOR_APP 0x20u /* after the restart, wait until it is back */

#ifdef __cplusplus
static_assert(sizeof(tagDfuVidPid) == 8);
static_assert(offsetof(tagDfuDeviceProperties, vendorId) == 0);
static_assert(offsetof(tagDfuDeviceProperties, productId) == 4);
static_assert(offsetof(tagDfuDeviceProperties, bcdDevice) == 8);
static_assert(offsetof(tagDfuDeviceProperties, serialNumber) == 12);
static_assert(offsetof(tagDfuDeviceProperties, manufacturer) == 140);
static_assert(offsetof(tagDfuDeviceProperties, product) == 268);
static_assert(offsetof(tagDfuDeviceProperties, reserved0) == 396);
static_assert(offsetof(tagDfuDeviceProperties, locationId) == 400);
static_assert(offsetof(tagDfuDeviceProperties, reserved) == 404);
static_assert(sizeof(tagDfuDeviceProperties) == 644);
static_assert(sizeof(tagDfuProcState) == 4);
extern "C" {
#endif

/* 0x00010000: major 1 in the high half, minor 0 in the low half. */
VEXAAPI_EXPORT uint32_t DFU_GetApiVersion(void);
/* True only for the version this library implements (1.0). */
VEXAAPI_EXPORT bool DFU_CheckApiVersion(uint32_t major, uint32_t minor);

/* Lists the DFU interfaces of the attached devices accepted by `list`. */
VEXAAPI_EXPORT uint32_t DFU_EnumerateDevices(const tagDfuVidPid* list, uint32_t count);
/* The number of DFU interfaces the last enumeration found (0 also on error). */
VEXAAPI_EXPORT uint32_t DFU_GetDeviceCount(void);
VEXAAPI_EXPORT uint32_t DFU_GetDeviceProperties(uint32_t index, tagDfuDeviceProperties* properties);

/* The image to download; a copy is kept until it is unloaded. */
VEXAAPI_EXPORT uint32_t DFU_LoadFirmwareImageFromBuffer(const uint8_t* data, uint32_t size);
VEXAAPI_EXPORT uint32_t DFU_LoadFirmwareImageFromFile(const char* path);
/* which: 0 the loaded image, 1 the image read back by an upload. */
VEXAAPI_EXPORT uint32_t DFU_GetFirmwareImageSize(uint32_t* size, uint32_t which);
VEXAAPI_EXPORT uint32_t DFU_UnloadFirmwareImage(void);
/* Copies the image read back by the last upload. */
VEXAAPI_EXPORT uint32_t DFU_GetFirmwareImage(uint8_t* buffer, uint32_t size, uint32_t* outSize,
                                             uint32_t reserved);

/* Start a process on the deviceIndex-th interface of the last enumeration. */
VEXAAPI_EXPORT uint32_t DFU_StartDownload(uint32_t deviceIndex, uint32_t parameter, uint32_t flags);
VEXAAPI_EXPORT uint32_t DFU_StartUpload(uint32_t deviceIndex, uint32_t imageNumber, uint32_t flags);
VEXAAPI_EXPORT uint32_t DFU_StartRevertToFactoryImage(uint32_t deviceIndex, uint32_t flags);
/* `state` is required; done, total and error are optional. */
VEXAAPI_EXPORT uint32_t DFU_GetStatus(tagDfuProcState* state, uint32_t* done, uint32_t* total,
                                      int* error);
/* Ends the process (aborting it when it still runs) and returns to DfuProcState_Idle. */
VEXAAPI_EXPORT uint32_t DFU_EndProc(void);

#ifdef __cplusplus
}
#endif
