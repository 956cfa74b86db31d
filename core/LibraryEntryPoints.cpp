/*
 * Implements the library's C entry points: a fixed version record and string, a major-version
 * compatibility test, a dependency check that builds one QDDFUBackend, and a verbosity level
 * shared across threads.
 */
#include <VexaAPI/LibraryEntryPoints.h>
#include <VexaAPI/QDDFUBackend.h>

#include <spdlog/spdlog.h>

#include <atomic>

// The first three fields sit at offsets 0, 8 and 16, so this layout assumes 8-byte pointers.
static_assert(sizeof(vexaapi_version) == 104, "the version record is 104 bytes");
static_assert(offsetof(vexaapi_version, buildDate) == 8);
static_assert(offsetof(vexaapi_version, url) == 16);
static_assert(offsetof(vexaapi_version, major) == 24);
static_assert(offsetof(vexaapi_version, minor) == 28);
static_assert(offsetof(vexaapi_version, patch) == 32);
static_assert(offsetof(vexaapi_version, reserved) == 36);

namespace {

constexpr const char* kVersionString = "0.5.10";

const vexaapi_version kVersion = {
    kVersionString, __DATE__ " " __TIME__, "https://vexaapi.invalid/", 0, 5, 10, {}};

// Read and written from any thread: the detector, download and DFU threads consult it.
std::atomic<uint32_t> gVerbosityLevel{0};

} // namespace

extern "C" {

const vexaapi_version* vexaapi_getVersion() {
    return &kVersion;
}

const char* vexaapi_getVersionAsStr() {
    return kVersionString;
}

// Only the major number counts: against 0.5.10, 0 is compatible and 1 is not.
bool vexaapi_isVersionCompatible(int32_t major) {
    return major == static_cast<int32_t>(kVersion.major);
}

// Returns 0 when the DFU library is usable, and 2 when it is not or when building the backend
// throws.
int32_t vexaapi_dependencyCheck() {
    // The first backend loads the external DFU library; later calls only read the result.
    try {
        const ORV::QDDFUBackend backend;
        return ORV::QDDFUBackend::libraryUsable() ? 0 : 2;
    } catch (...) {
        return 2;
    }
}

void vexaapi_setVerbosityLevel(uint32_t level) {
    gVerbosityLevel.store(level);
    // Only level 2 changes logging; other levels are stored but leave spdlog as it was.
    if (level != 2) {
        return;
    }
    spdlog::set_level(spdlog::level::trace);
    spdlog::set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^---%L---%$] [%t] %s:%# %!: %v",
                        spdlog::pattern_time_type::local);
}
}

uint32_t vexaapi_getVerbosityLevel() {
    return gVerbosityLevel.load();
}
