#pragma once

#include <cstdint>

// The C interface of the external DFU library, one pointer type per exported function.
// Statuses are 32-bit (0 = success, the family's codes from 0xE3FF8000 up); handles of
// enumerations, devices and images are 32-bit and 0 means none; flags and booleans travel
// as 32-bit words. The library's loader and any library that serves it share these types.
extern "C" {

using QDDFU_GetApiVersion_t = uint32_t (*)();
// Non-zero when the library serves that version of this interface.
using QDDFU_CheckApiVersion_t = uint32_t (*)(uint32_t major, uint32_t minor);
using QDDFU_GetUniCharSize_t = uint32_t (*)();
// A NUL-terminated text owned by the library.
using QDDFU_GetErrorText_t = const char* (*)(uint32_t status);
using QDDFU_StartFileLogging_t = uint32_t (*)(const char* path, uint32_t flags);
// `filter` holds one line "VID=0x1a2b, PID=0xffff\n" per accepted (vendor, product) pair.
using QDDFU_EnumerateUsbDfuDevices_t = uint32_t (*)(const char* filter, uint32_t* enumeration,
                                                    uint32_t* count, uint32_t reserved1,
                                                    uint32_t reserved2, uint32_t reserved3);
using QDDFU_CloseEnumeration_t = uint32_t (*)(uint32_t enumeration);
using QDDFU_CompareDeviceInstance_t = uint32_t (*)(uint32_t device, uint32_t enumeration,
                                                   uint32_t index, uint32_t* same);
using QDDFU_OpenDevice_t = uint32_t (*)(uint32_t enumeration, uint32_t index, uint32_t* device,
                                        uint32_t flags);
using QDDFU_CloseDevice_t = uint32_t (*)(uint32_t device);
using QDDFU_CheckDeviceConnection_t = uint32_t (*)(uint32_t device);
using QDDFU_GetDevicePropertyUint_t = uint32_t (*)(uint32_t device, uint32_t property,
                                                   uint32_t* value);
using QDDFU_GetDevicePropertyString_t = uint32_t (*)(uint32_t device, uint32_t property,
                                                     char* buffer, uint32_t size);
using QDDFU_InterfaceVendorInRequest_t = uint32_t (*)(uint32_t device, uint32_t request,
                                                      uint32_t value, uint32_t index, void* buffer,
                                                      uint32_t length, uint32_t* transferred,
                                                      uint32_t timeoutMs);
using QDDFU_InterfaceVendorOutRequest_t = uint32_t (*)(uint32_t device, uint32_t request,
                                                       uint32_t value, uint32_t index,
                                                       const void* buffer, uint32_t length,
                                                       uint32_t* transferred, uint32_t timeoutMs);
// mode: 2 = into DFU mode, 1 = into the application.
using QDDFU_RebootDevice_t = uint32_t (*)(uint32_t device, uint32_t mode, uint32_t flags);
using QDDFU_StartUpgrade_t = uint32_t (*)(uint32_t device, uint32_t image, uint32_t target,
                                          uint32_t flags);
// state: 3 = finished, 4 = failed (errorCode says why), anything else = running.
using QDDFU_GetUpgradeStatus_t = uint32_t (*)(uint32_t device, uint32_t* state, uint64_t* bytesDone,
                                              uint64_t* bytesTotal, uint32_t* errorCode);
using QDDFU_FinishUpgrade_t = uint32_t (*)(uint32_t device, uint32_t flags);
using QDDFU_StartReadout_t = uint32_t (*)(uint32_t device, uint32_t target, uint32_t flags);
using QDDFU_GetReadoutStatus_t = uint32_t (*)(uint32_t device, uint32_t* state, uint64_t* bytesDone,
                                              uint64_t* bytesTotal, uint32_t* errorCode);
using QDDFU_FinishReadout_t = uint32_t (*)(uint32_t device, uint32_t* image);
using QDDFU_GetTargetImagePropertyUint_t = uint32_t (*)(uint32_t device, uint32_t target,
                                                        uint32_t property, uint32_t* value);
using QDDFU_GetTargetImagePropertyUint64_t = uint32_t (*)(uint32_t device, uint32_t target,
                                                          uint32_t property, uint64_t* value);
using QDDFU_GetTargetImagePropertyString_t = uint32_t (*)(uint32_t device, uint32_t target,
                                                          uint32_t property, char* buffer,
                                                          uint32_t size);
using QDDFU_LoadFirmwareImageFromFile_t = uint32_t (*)(const char* path, uint32_t flags,
                                                       uint32_t* image);
// Takes a copy of the bytes.
using QDDFU_LoadFirmwareFromBuffer_t = uint32_t (*)(const void* data, uint64_t size, uint32_t copy,
                                                    uint32_t* image, uint32_t flags);
using QDDFU_StoreFirmwareInBuffer_t = uint32_t (*)(uint32_t image, void* buffer, uint64_t size,
                                                   uint64_t* written);
using QDDFU_UnloadFirmwareImage_t = uint32_t (*)(uint32_t image);
using QDDFU_GetImagePropertyUint_t = uint32_t (*)(uint32_t image, uint32_t property,
                                                  uint32_t* value);
using QDDFU_GetImagePropertyUint64_t = uint32_t (*)(uint32_t image, uint32_t property,
                                                    uint64_t* value);
using QDDFU_GetImagePropertyString_t = uint32_t (*)(uint32_t image, uint32_t property, char* buffer,
                                                    uint32_t size);
using QDDFU_DeviceChangeCallback_t = void (*)(void* context);
using QDDFU_RegisterDeviceChangeCallback_t = uint32_t (*)(QDDFU_DeviceChangeCallback_t callback,
                                                          void* context);
using QDDFU_UnregisterDeviceChangeCallback_t = uint32_t (*)();
}

// Device properties of QDDFU_GetDevicePropertyUint / QDDFU_GetDevicePropertyString.
namespace QDDfuProperty {
constexpr uint32_t kVendorId = 1;
constexpr uint32_t kProductId = 2;
constexpr uint32_t kReleaseNumber = 3;
constexpr uint32_t kManufacturer = 4;
constexpr uint32_t kProduct = 5;
constexpr uint32_t kSerialNumber = 6;
constexpr uint32_t kDeviceMode = 7;

constexpr uint32_t kModeApplication = 1;
constexpr uint32_t kModeDfu = 2;
} // namespace QDDfuProperty

// States reported by QDDFU_GetUpgradeStatus.
namespace QDDfuUpgradeState {
constexpr uint32_t kFinished = 3;
constexpr uint32_t kFailed = 4;
} // namespace QDDfuUpgradeState
