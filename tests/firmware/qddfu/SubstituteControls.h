#pragma once

#include <cstdint>

// Extra functions of the substitute DFU library, through which a test chooses how it behaves.
// Tests resolve them with dlsym; the library's own QDDFU_ functions never look at them
// except through the state they set.
extern "C" {
// Clears faults, pauses, the call log and the version back to the build's defaults.
// Open handles are kept (and still counted).
using QDDFUSUB_Reset_t = void (*)();
// The version QDDFU_GetApiVersion reports (major << 16 | minor); with acceptsNewer,
// QDDFU_CheckApiVersion also accepts versions above it.
using QDDFUSUB_SetApiVersion_t = void (*)(uint32_t version, uint32_t acceptsNewer);
// Makes `function` (e.g. "QDDFU_OpenDevice") return `status` on every call after the
// first `afterCalls` calls from now.
using QDDFUSUB_FailCall_t = void (*)(const char* function, uint32_t status, uint32_t afterCalls);
// The next upgrade stops with state 4 and `errorCode` once `offset` bytes were sent.
using QDDFUSUB_FailUpgradeAt_t = void (*)(uint64_t offset, uint32_t errorCode);
// The next upgrade waits once `offset` bytes were sent, until QDDFUSUB_ResumeUpgrade.
using QDDFUSUB_PauseUpgradeAt_t = void (*)(uint64_t offset);
using QDDFUSUB_ResumeUpgrade_t = void (*)();
// How the library waits a device's bwPollTimeout: through `sleep` (milliseconds), so that a
// test's replaceable clock and its emulated devices agree on the time; null: real sleeps.
using QDDFUSUB_SetSleep_t = void (*)(void (*sleep)(uint32_t ms));
// Enumerations, devices and images handed out and not given back.
using QDDFUSUB_OpenHandles_t = uint32_t (*)();
// The calls of interest so far, one line each ("QDDFU_RebootDevice mode=2 flags=1"), copied
// into `buffer` when it is large enough; returns the size needed, terminator included.
using QDDFUSUB_CallLog_t = uint32_t (*)(char* buffer, uint32_t size);
}
