#pragma once

#include <VexaAPI/Export.h>

#include <cstdint>

// The library's version record: 104 bytes, handed out as a pointer to one constant instance.
struct vexaapi_version {
    const char* versionString;
    const char* buildDate;
    const char* url;
    uint32_t major;
    uint32_t minor;
    uint32_t patch;
    uint8_t reserved[68];
};

extern "C" {
VEXAAPI_EXPORT const vexaapi_version* vexaapi_getVersion();
VEXAAPI_EXPORT const char* vexaapi_getVersionAsStr();
VEXAAPI_EXPORT bool vexaapi_isVersionCompatible(int32_t major);
VEXAAPI_EXPORT int32_t vexaapi_dependencyCheck();
VEXAAPI_EXPORT void vexaapi_setVerbosityLevel(uint32_t level);
}

// Exported with C++ linkage: existing hosts look it up by its mangled name.
VEXAAPI_EXPORT uint32_t vexaapi_getVerbosityLevel();
