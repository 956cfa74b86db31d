#pragma once

#include "firmware/QDDfuFunctionTypes.h"
#include "firmware/QDDynlibLoader.h"

#include <cstdint>

// The external DFU library's function table. Every pointer is null until resolved; a
// function that a library version does not offer stays null, and call sites treat a null
// pointer as TSTATUS_NOT_AVAILABLE (or skip it when the call only cleans up).
class QDDfuApi : public QDDynlibLoader {
public:
    // The process-wide table, loaded once by the first QDDFUBackend. Never destroyed, so
    // the library stays loaded while other static objects are torn down at exit.
    static QDDfuApi& mInstance;

    QDDfuApi() = default;

    // Loads `name` and resolves its functions; with checkVersion the library must serve
    // major.minor. On failure the table is cleared and the library unloaded.
    Pellix::TSTATUS LoadByName(const char* name, bool checkVersion, uint32_t major, uint32_t minor);
    Pellix::TSTATUS LoadApiFunctions(bool checkVersion, uint32_t major, uint32_t minor);
    void Unload();
    void ClearPointers();
    // True when the library's major version is greater, or equal with a minor at least as
    // large.
    bool IsApiVersionEqualOrGreater(uint32_t major, uint32_t minor) const;

    // Major in the high 16 bits, minor in the low 16 bits, as the library reports it.
    uint32_t apiVersion = 0;

    QDDFU_GetApiVersion_t QDDFU_GetApiVersion = nullptr;
    QDDFU_CheckApiVersion_t QDDFU_CheckApiVersion = nullptr;
    QDDFU_GetUniCharSize_t QDDFU_GetUniCharSize = nullptr;
    QDDFU_GetErrorText_t QDDFU_GetErrorText = nullptr;
    QDDFU_StartFileLogging_t QDDFU_StartFileLogging = nullptr;
    QDDFU_EnumerateUsbDfuDevices_t QDDFU_EnumerateUsbDfuDevices = nullptr;
    QDDFU_CloseEnumeration_t QDDFU_CloseEnumeration = nullptr;
    QDDFU_CompareDeviceInstance_t QDDFU_CompareDeviceInstance = nullptr;
    QDDFU_OpenDevice_t QDDFU_OpenDevice = nullptr;
    QDDFU_CloseDevice_t QDDFU_CloseDevice = nullptr;
    QDDFU_CheckDeviceConnection_t QDDFU_CheckDeviceConnection = nullptr;
    QDDFU_GetDevicePropertyUint_t QDDFU_GetDevicePropertyUint = nullptr;
    QDDFU_GetDevicePropertyString_t QDDFU_GetDevicePropertyString = nullptr;
    QDDFU_InterfaceVendorInRequest_t QDDFU_InterfaceVendorInRequest = nullptr;
    QDDFU_InterfaceVendorOutRequest_t QDDFU_InterfaceVendorOutRequest = nullptr;
    QDDFU_RebootDevice_t QDDFU_RebootDevice = nullptr;
    QDDFU_StartUpgrade_t QDDFU_StartUpgrade = nullptr;
    QDDFU_GetUpgradeStatus_t QDDFU_GetUpgradeStatus = nullptr;
    QDDFU_FinishUpgrade_t QDDFU_FinishUpgrade = nullptr;
    QDDFU_StartReadout_t QDDFU_StartReadout = nullptr;
    QDDFU_GetReadoutStatus_t QDDFU_GetReadoutStatus = nullptr;
    QDDFU_FinishReadout_t QDDFU_FinishReadout = nullptr;
    QDDFU_GetTargetImagePropertyUint_t QDDFU_GetTargetImagePropertyUint = nullptr;
    QDDFU_GetTargetImagePropertyUint64_t QDDFU_GetTargetImagePropertyUint64 = nullptr;
    QDDFU_GetTargetImagePropertyString_t QDDFU_GetTargetImagePropertyString = nullptr;
    QDDFU_LoadFirmwareImageFromFile_t QDDFU_LoadFirmwareImageFromFile = nullptr;
    QDDFU_LoadFirmwareFromBuffer_t QDDFU_LoadFirmwareFromBuffer = nullptr;
    QDDFU_StoreFirmwareInBuffer_t QDDFU_StoreFirmwareInBuffer = nullptr;
    QDDFU_UnloadFirmwareImage_t QDDFU_UnloadFirmwareImage = nullptr;
    QDDFU_GetImagePropertyUint_t QDDFU_GetImagePropertyUint = nullptr;
    QDDFU_GetImagePropertyUint64_t QDDFU_GetImagePropertyUint64 = nullptr;
    QDDFU_GetImagePropertyString_t QDDFU_GetImagePropertyString = nullptr;
    QDDFU_RegisterDeviceChangeCallback_t QDDFU_RegisterDeviceChangeCallback = nullptr;
    QDDFU_UnregisterDeviceChangeCallback_t QDDFU_UnregisterDeviceChangeCallback = nullptr;

    // The library's text for a status; empty when the library has no such function.
    const char* ErrorText(uint32_t status) const;

private:
    template <typename Function> bool Resolve(Function& slot, const char* name);
};
