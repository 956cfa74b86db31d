/*
 * Loads the external DFU library into the process-wide function table and keeps the table
 * consistent with whatever is loaded. LoadByName clears the table and drops any old library. It
 * then opens the new one through the base loader, and LoadApiFunctions fills each pointer by its
 * exported name. apiVersion is read first and decides which later-added functions must also be
 * present. If any required symbol is missing, or the version check fails, every pointer is cleared
 * and the library is unloaded. ErrorText and IsApiVersionEqualOrGreater only read the table.
 */
#include "firmware/QDDfuApi.h"

#include <cstring>

// The heap object is built while this file's statics are initialized, so code in another file's
// static initializer that uses mInstance depends on initialization order across files.
QDDfuApi& QDDfuApi::mInstance = *new QDDfuApi();

// Overwrites slot with the looked-up symbol, or null when the name is absent or nothing is loaded,
// and reports whether it is non-null. A failed lookup therefore never leaves an earlier library's
// pointer behind.
template <typename Function> bool QDDfuApi::Resolve(Function& slot, const char* name) {
    void* symbol = ResolveDynlibSymbol(name);
    // dlsym hands out functions as object pointers; copying the bits is the portable way
    // back to a function pointer.
    static_assert(sizeof(Function) == sizeof(symbol));
    std::memcpy(&slot, &symbol, sizeof(slot));
    return slot != nullptr;
}

Pellix::TSTATUS QDDfuApi::LoadByName(const char* name, bool checkVersion, uint32_t major,
                                     uint32_t minor) {
    // Version and pointers are cleared before the old library is closed, so no table entry points
    // into code that is no longer mapped.
    apiVersion = 0;
    ClearPointers();
    UnloadDynlib();
    // On failure here the table is already empty from the steps above, so the status is returned
    // without further cleanup.
    const Pellix::TSTATUS loaded = LoadDynlibByName(name);
    if (loaded != Pellix::TSTATUS_SUCCESS) {
        return loaded;
    }
    // A failed resolution can leave some slots filled from the new library, so they are cleared
    // before it is unloaded again.
    const Pellix::TSTATUS resolved = LoadApiFunctions(checkVersion, major, minor);
    if (resolved != Pellix::TSTATUS_SUCCESS) {
        ClearPointers();
        UnloadDynlib();
    }
    return resolved;
}

Pellix::TSTATUS QDDfuApi::LoadApiFunctions(bool checkVersion, uint32_t major, uint32_t minor) {
    using Pellix::TSTATUS_OBJECT_NOT_FOUND;
    // These two are resolved before anything else, because the version they report decides which
    // other symbols are required.
    if (!Resolve(QDDFU_GetApiVersion, "QDDFU_GetApiVersion") ||
        !Resolve(QDDFU_CheckApiVersion, "QDDFU_CheckApiVersion")) {
        return TSTATUS_OBJECT_NOT_FOUND;
    }
    // The version is stored even when checkVersion is false, since the optional-function gates
    // below need it.
    apiVersion = QDDFU_GetApiVersion();
    if (checkVersion && QDDFU_CheckApiVersion(major, minor) == 0) {
        return Pellix::TSTATUS_VERSION_MISMATCH;
    }

    // Functions that later versions of the library added are looked for only when the
    // library says it has them; an older library leaves them null.
    const bool has114 = IsApiVersionEqualOrGreater(1, 14);
    const bool has116 = IsApiVersionEqualOrGreater(1, 16);
    const bool has117 = IsApiVersionEqualOrGreater(1, 17);
    // The && chain stops at the first missing required symbol, leaving later slots null. Each
    // "!hasX ||" term is true without any lookup when the library's version predates that
    // function.
    const bool complete =
        Resolve(QDDFU_GetUniCharSize, "QDDFU_GetUniCharSize") &&
        Resolve(QDDFU_GetErrorText, "QDDFU_GetErrorText") &&
        Resolve(QDDFU_StartFileLogging, "QDDFU_StartFileLogging") &&
        Resolve(QDDFU_EnumerateUsbDfuDevices, "QDDFU_EnumerateUsbDfuDevices") &&
        Resolve(QDDFU_CloseEnumeration, "QDDFU_CloseEnumeration") &&
        Resolve(QDDFU_CompareDeviceInstance, "QDDFU_CompareDeviceInstance") &&
        Resolve(QDDFU_OpenDevice, "QDDFU_OpenDevice") &&
        Resolve(QDDFU_CloseDevice, "QDDFU_CloseDevice") &&
        Resolve(QDDFU_CheckDeviceConnection, "QDDFU_CheckDeviceConnection") &&
        Resolve(QDDFU_GetDevicePropertyUint, "QDDFU_GetDevicePropertyUint") &&
        Resolve(QDDFU_GetDevicePropertyString, "QDDFU_GetDevicePropertyString") &&
        (!has114 || Resolve(QDDFU_InterfaceVendorInRequest, "QDDFU_InterfaceVendorInRequest")) &&
        (!has114 || Resolve(QDDFU_InterfaceVendorOutRequest, "QDDFU_InterfaceVendorOutRequest")) &&
        Resolve(QDDFU_RebootDevice, "QDDFU_RebootDevice") &&
        Resolve(QDDFU_StartUpgrade, "QDDFU_StartUpgrade") &&
        Resolve(QDDFU_GetUpgradeStatus, "QDDFU_GetUpgradeStatus") &&
        Resolve(QDDFU_FinishUpgrade, "QDDFU_FinishUpgrade") &&
        (!has116 || Resolve(QDDFU_StartReadout, "QDDFU_StartReadout")) &&
        (!has116 || Resolve(QDDFU_GetReadoutStatus, "QDDFU_GetReadoutStatus")) &&
        (!has116 || Resolve(QDDFU_FinishReadout, "QDDFU_FinishReadout")) &&
        (!has117 ||
         Resolve(QDDFU_GetTargetImagePropertyUint, "QDDFU_GetTargetImagePropertyUint")) &&
        (!has117 ||
         Resolve(QDDFU_GetTargetImagePropertyUint64, "QDDFU_GetTargetImagePropertyUint64")) &&
        (!has117 ||
         Resolve(QDDFU_GetTargetImagePropertyString, "QDDFU_GetTargetImagePropertyString")) &&
        Resolve(QDDFU_LoadFirmwareImageFromFile, "QDDFU_LoadFirmwareImageFromFile") &&
        Resolve(QDDFU_LoadFirmwareFromBuffer, "QDDFU_LoadFirmwareFromBuffer") &&
        (!has116 || Resolve(QDDFU_StoreFirmwareInBuffer, "QDDFU_StoreFirmwareInBuffer")) &&
        Resolve(QDDFU_UnloadFirmwareImage, "QDDFU_UnloadFirmwareImage") &&
        Resolve(QDDFU_GetImagePropertyUint, "QDDFU_GetImagePropertyUint") &&
        Resolve(QDDFU_GetImagePropertyUint64, "QDDFU_GetImagePropertyUint64") &&
        Resolve(QDDFU_GetImagePropertyString, "QDDFU_GetImagePropertyString") &&
        Resolve(QDDFU_RegisterDeviceChangeCallback, "QDDFU_RegisterDeviceChangeCallback") &&
        Resolve(QDDFU_UnregisterDeviceChangeCallback, "QDDFU_UnregisterDeviceChangeCallback");
    return complete ? Pellix::TSTATUS_SUCCESS : TSTATUS_OBJECT_NOT_FOUND;
}

// Pointers are cleared before the library is closed, the same order LoadByName uses.
void QDDfuApi::Unload() {
    ClearPointers();
    apiVersion = 0;
    UnloadDynlib();
}

void QDDfuApi::ClearPointers() {
    QDDFU_GetApiVersion = nullptr;
    QDDFU_CheckApiVersion = nullptr;
    QDDFU_GetUniCharSize = nullptr;
    QDDFU_GetErrorText = nullptr;
    QDDFU_StartFileLogging = nullptr;
    QDDFU_EnumerateUsbDfuDevices = nullptr;
    QDDFU_CloseEnumeration = nullptr;
    QDDFU_CompareDeviceInstance = nullptr;
    QDDFU_OpenDevice = nullptr;
    QDDFU_CloseDevice = nullptr;
    QDDFU_CheckDeviceConnection = nullptr;
    QDDFU_GetDevicePropertyUint = nullptr;
    QDDFU_GetDevicePropertyString = nullptr;
    QDDFU_InterfaceVendorInRequest = nullptr;
    QDDFU_InterfaceVendorOutRequest = nullptr;
    QDDFU_RebootDevice = nullptr;
    QDDFU_StartUpgrade = nullptr;
    QDDFU_GetUpgradeStatus = nullptr;
    QDDFU_FinishUpgrade = nullptr;
    QDDFU_StartReadout = nullptr;
    QDDFU_GetReadoutStatus = nullptr;
    QDDFU_FinishReadout = nullptr;
    QDDFU_GetTargetImagePropertyUint = nullptr;
    QDDFU_GetTargetImagePropertyUint64 = nullptr;
    QDDFU_GetTargetImagePropertyString = nullptr;
    QDDFU_LoadFirmwareImageFromFile = nullptr;
    QDDFU_LoadFirmwareFromBuffer = nullptr;
    QDDFU_StoreFirmwareInBuffer = nullptr;
    QDDFU_UnloadFirmwareImage = nullptr;
    QDDFU_GetImagePropertyUint = nullptr;
    QDDFU_GetImagePropertyUint64 = nullptr;
    QDDFU_GetImagePropertyString = nullptr;
    QDDFU_RegisterDeviceChangeCallback = nullptr;
    QDDFU_UnregisterDeviceChangeCallback = nullptr;
}

// apiVersion packs the major version in the high half and the minor in the low half. For
// 0x00020003, major is 2 and minor is 3. (1, 17) then holds because 2 > 1, while (2, 4) does not.
// With nothing loaded, apiVersion is 0 and only (0, 0) holds.
bool QDDfuApi::IsApiVersionEqualOrGreater(uint32_t major, uint32_t minor) const {
    const uint32_t mine = apiVersion >> 16;
    const uint32_t mineMinor = apiVersion & 0xFFFF;
    return mine > major || (mine == major && mineMinor >= minor);
}

// Returns "" both when the function is unresolved and when the library returns null, so callers
// can print the result without a check.
const char* QDDfuApi::ErrorText(uint32_t status) const {
    const char* text = QDDFU_GetErrorText != nullptr ? QDDFU_GetErrorText(status) : nullptr;
    return text != nullptr ? text : "";
}
