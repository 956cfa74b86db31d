/*
 * Checks that the library's dependency check and the QDDFU backend agree with how this test binary
 * was built. EXPECTED_DEPENDENCY_CHECK fixes the value vexaapi_dependencyCheck must return.
 * kUsable is derived from it and decides whether the backend should list, open and download, or
 * refuse. DEPENDENCY_SUITE gives each build its own suite name.
 */
#include <VexaAPI/VexaAPI.h>

#include "firmware/qddfu/ScriptedDfuDevice.h"

#include <gtest/gtest.h>

#include <atomic>

// Built three times: with the substitute library on the search path (usable), with one that
// refuses the version this library needs, and with none.
#if !defined(EXPECTED_DEPENDENCY_CHECK) || !defined(DEPENDENCY_SUITE)
#error EXPECTED_DEPENDENCY_CHECK (0 or 2) and DEPENDENCY_SUITE (a test suite name) must be set
#endif

namespace {

// Only 0 counts as usable; with 2 every backend operation below is expected to refuse.
constexpr bool kUsable = EXPECTED_DEPENDENCY_CHECK == 0;

TEST(DEPENDENCY_SUITE, GivesTheSameAnswerOnEveryCall) {
    // Three calls show that the answer does not change between calls, not only that the first one
    // is right.
    for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(vexaapi_dependencyCheck(), EXPECTED_DEPENDENCY_CHECK) << "call " << call;
    }
}

TEST(DEPENDENCY_SUITE, BackendWorksOnlyWithAUsableLibrary) {
    auto bus = ORV::Emulation::EmulatedBus::install();
    QdTest::ScriptedDfuDevice::plug(bus, {});
    // The configuration names the vendor only, with PID 0xFFFF, so the one plugged
    // application-mode device is listed exactly when the library is usable.
    const ORV::OrvaneDeviceConf conf{{0x1A2B, 0xFFFF}};
    const ORV::OrvaneDeviceID id{0x1A2B, 0x0010, "SN-0001"};
    ORV::QDDFUBackend backend;

    EXPECT_EQ(ORV::QDDFUBackend::libraryUsable(), kUsable);
    EXPECT_EQ(backend.enumerate(conf, false).size(), kUsable ? 1u : 0u);
    EXPECT_EQ(backend.open(id), kUsable);
    backend.close();
    if (!kUsable) {
        // Progress starts at 7 so that the check after the catch shows a refused download never
        // wrote it.
        std::atomic<int> progress{7};
        try {
            // Without a usable library the download must throw TryFallback with this text instead
            // of returning.
            backend.doFWDownload(id, conf, std::vector<uint8_t>(64, 1), progress,
                                 {true, true, true, false});
            ADD_FAILURE() << "download went through";
        } catch (const ORV::Exceptions::TryFallback& e) {
            EXPECT_STREQ(e.what(), "QDDFU dll not loaded");
        }
        EXPECT_EQ(progress.load(), 7);
    }
    bus->unplugAll();
    ORV::Emulation::EmulatedBus::uninstall();
}

} // namespace
