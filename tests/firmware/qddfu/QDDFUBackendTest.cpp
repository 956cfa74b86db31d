/*
 * Drives QDDFUBackend through the fixture's emulated bus, substitute DFU library and recording
 * clock. Each test checks the outcome from up to three sides: the scripted devices' installed
 * image, mode and restart count; the library's call log filtered by function-name prefix; and the
 * sequence of clock sleeps. Plain tests cover enumeration and open, a full download, download
 * options and a device already in DFU mode. Two parameterised suites cover which device a serial
 * number selects, and how each failing step is reported and cleaned up so that a retry works. A
 * last test takes two entries out of the process-wide function table.
 */
#include "firmware/QDDfuApi.h"
#include "firmware/qddfu/QDDFUBackendFixture.h"

#include <VexaAPI/Exceptions.h>
#include <VexaAPI/TStatus.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace QdTest {
namespace {

using namespace std::chrono_literals;
using ORV::OrvaneDeviceID;
using ORV::Exceptions::TryFallback;
using ORV::Exceptions::USBBackendException;
using Options = ORV::IOrvaneDeviceBackend::FWDownloadOptions;

// The fields are positional. Compared with `legacy` below, having the first and third fields true
// gives flags=1 on RebootDevice and StartUpgrade, and a restart back into the application. In the
// test near the end, the second field false turns off the serial check.
constexpr Options kDeviceOptions{true, true, true, false};

using QDDFUBackendTest = QDDFUBackendFixture;

// Two matching devices, one in each mode, plus one with another vendor ID that must never be
// listed.
TEST_F(QDDFUBackendTest, EnumerateListsMatchingDevicesAndOpenReadsTheirInformation) {
    plug(u"SN-A1");
    plug(u"SN-B2", true);
    ScriptedDfuLayout foreign;
    foreign.vid = 0x2222;
    foreign.serial = u"SN-C3";
    ScriptedDfuDevice::plug(bus, foreign);

    // The application-mode device is listed under the application PID and the DFU-mode one under
    // the DFU PID.
    EXPECT_EQ(backend.enumerate(conf, false),
              (std::vector<OrvaneDeviceID>{appId("SN-A1"), dfuId("SN-B2")}));
    // With PID 0xFFFF and the second argument true, only the device already in DFU mode is listed.
    EXPECT_EQ(backend.enumerate({{kVid, 0xFFFF}}, true),
              (std::vector<OrvaneDeviceID>{dfuId("SN-B2")}));
    // The filter handed to the library has one VID/PID entry per configured pair, in lowercase
    // hex. Each entry is closed by a newline, which the log writes as \n.
    EXPECT_EQ(
        calls({"QDDFU_EnumerateUsbDfuDevices"}),
        (std::vector<std::string>{
            R"(QDDFU_EnumerateUsbDfuDevices filter=VID=0x1a2b, PID=0x0010\nVID=0x1a2b, PID=0x0011\n)",
            R"(QDDFU_EnumerateUsbDfuDevices filter=VID=0x1a2b, PID=0xffff\n)"}));

    // The serial match ignores letter case: "sn-a1" opens the device whose serial is SN-A1.
    ASSERT_TRUE(backend.open(appId("sn-a1")));
    auto info = backend.deviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vid, kVid);
    EXPECT_EQ(info->pid, kAppPid);
    EXPECT_EQ(info->serialNumber, "SN-A1");
    // Manufacturer and product come from string descriptors 1 and 2 of the scripted device.
    // releaseNumber 1.2.3 comes from its bcdDevice 0x0123. fwVersion and apiVersion stay zero.
    EXPECT_EQ(info->manufacturer, "Orvane");
    EXPECT_EQ(info->product, "Scripted");
    EXPECT_EQ(info->releaseNumber, (ORV::OrvaneDeviceVersionTriple{1, 2, 3}));
    EXPECT_EQ(info->fwVersion, (ORV::OrvaneDeviceVersionTriple{0, 0, 0}));
    EXPECT_EQ(info->apiVersion, (ORV::OrvaneDeviceVersionPair{0, 0}));
    EXPECT_FALSE(info->inDFU);

    // Opening a second device while one is open switches to it.
    ASSERT_TRUE(backend.open(dfuId("SN-B2")));
    info = backend.deviceInfo();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->inDFU);
    EXPECT_EQ(info->product, "Scripted DFU");

    // No match leaves the open device as it was.
    EXPECT_FALSE(backend.open(appId("SN-ZZ")));
    // The failed open above must not have closed the device that was open.
    EXPECT_TRUE(backend.isOpened());
    backend.close();
    EXPECT_FALSE(backend.isOpened());
    // Once closed, the backend reports no device information.
    EXPECT_FALSE(backend.deviceInfo());
}

// A full download from application mode: restart into DFU, send the image, restart back.
TEST_F(QDDFUBackendTest, DownloadRestartsSendsTheImageAndRestartsBack) {
    auto device = plug(u"SN-A1");
    const auto bytes = image(1000);
    // Progress starts at -1 so that reading 100 afterwards proves the download wrote it.
    std::atomic<int> progress{-1};

    EXPECT_TRUE(backend.doFWDownload(appId("SN-A1"), conf, bytes, progress, kDeviceOptions));

    EXPECT_EQ(progress.load(), 100);
    EXPECT_EQ(device->installed(), bytes);
    EXPECT_FALSE(device->inDfuMode());
    // Two restarts: one into DFU mode and one back into the application.
    EXPECT_EQ(device->restarts(), 2);
    // The backend closes the device itself once the download ends.
    EXPECT_FALSE(backend.isOpened());
    // The order matters: restart with mode=2, load, start, finish, then restart with mode=1.
    EXPECT_EQ(calls({"QDDFU_RebootDevice", "QDDFU_LoadFirmware", "QDDFU_StartUpgrade",
                     "QDDFU_FinishUpgrade"}),
              (std::vector<std::string>{"QDDFU_RebootDevice mode=2 flags=1",
                                        "QDDFU_LoadFirmware size=1000",
                                        "QDDFU_StartUpgrade flags=1", "QDDFU_FinishUpgrade flags=0",
                                        "QDDFU_RebootDevice mode=1 flags=1"}));
    // 10 s for the restart into DFU mode, 200 ms polls, 2 s to settle, 10 s for the restart
    // into the application.
    const auto sleeps = clock->sleeps();
    // There must be at least the first 10 s wait, one poll, the 2 s settle and the last 10 s wait.
    ASSERT_GE(sleeps.size(), 4u);
    EXPECT_EQ(sleeps.front(), 10s);
    EXPECT_EQ(sleeps[sleeps.size() - 2], 2s);
    EXPECT_EQ(sleeps.back(), 10s);
    // Everything between the first sleep and the last two is a poll. For example, with 6 sleeps,
    // indexes 1 to 3 are checked.
    for (size_t i = 1; i + 2 < sleeps.size(); ++i) {
        EXPECT_EQ(sleeps[i], 200ms) << "sleep " << i;
    }
}

// Legacy options keep the flags at 0 and leave out the restart back, so the device stays in DFU
// mode.
TEST_F(QDDFUBackendTest, OptionsReachTheLibraryAndTheDeviceMayStayInDfuMode) {
    auto device = plug(u"SN-A1");
    const auto bytes = image(700);
    std::atomic<int> progress{0};
    const Options legacy{false, true, false, false};

    EXPECT_TRUE(backend.doFWDownload(appId("SN-A1"), conf, bytes, progress, legacy));

    EXPECT_EQ(device->installed(), bytes);
    // No mode=1 restart is logged, so the device is still in DFU mode.
    EXPECT_TRUE(device->inDfuMode());
    EXPECT_EQ(calls({"QDDFU_RebootDevice", "QDDFU_StartUpgrade"}),
              (std::vector<std::string>{"QDDFU_RebootDevice mode=2 flags=0",
                                        "QDDFU_StartUpgrade flags=0"}));
    // The last sleep is the 2 s settle, because no 10 s restart wait follows it.
    EXPECT_EQ(clock->sleeps().back(), 2s);
}

// A device already in DFU mode is addressed by the DFU PID and needs no restart into DFU mode.
TEST_F(QDDFUBackendTest, DeviceAlreadyInDfuModeIsDownloadedWithoutTheRestartWait) {
    auto device = plug(u"SN-A1", true);
    const auto bytes = image(1000);
    std::atomic<int> progress{0};

    EXPECT_TRUE(backend.doFWDownload(dfuId("SN-A1"), conf, bytes, progress, kDeviceOptions));

    EXPECT_EQ(device->installed(), bytes);
    EXPECT_EQ(device->restarts(), 1); // only back into the application
    // The first sleep is already a 200 ms poll, not the 10 s restart wait.
    EXPECT_EQ(clock->sleeps().front(), 200ms);
}

// Which device a download reaches when serial numbers share a prefix.
struct SerialCase {
    // Used both by PrintTo and by the instantiation's name generator as the test name.
    const char* name;
    std::vector<std::pair<std::u16string, bool>> plugged; // serial, in DFU mode
    OrvaneDeviceID wanted;
    std::optional<size_t> flashed; // index into plugged; none: the download fails
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const SerialCase& c, std::ostream* os) {
    *os << c.name;
}

class QDDFUBackendSerialTest : public QDDFUBackendFixture,
                               public ::testing::WithParamInterface<SerialCase> {};

// Builds the devices in the listed order, downloads to `wanted`, and checks that only the expected
// device got the image.
TEST_P(QDDFUBackendSerialTest, FullMatchWinsAndPrefixOnlyWhenAlone) {
    const SerialCase& c = GetParam();
    std::vector<std::shared_ptr<ScriptedDfuDevice>> devices;
    for (const auto& [serial, inDfu] : c.plugged) {
        devices.push_back(plug(serial, inDfu));
    }
    const auto bytes = image(300);
    std::atomic<int> progress{0};

    if (c.flashed) {
        EXPECT_TRUE(backend.doFWDownload(c.wanted, conf, bytes, progress, kDeviceOptions));
    } else {
        try {
            backend.doFWDownload(c.wanted, conf, bytes, progress, kDeviceOptions);
            ADD_FAILURE() << "download went through";
        } catch (const TryFallback& e) {
            // An ambiguous or missing match fails at open and asks for a fallback.
            EXPECT_STREQ(e.what(), "QDDFU failed to open device");
        }
    }
    for (size_t i = 0; i < devices.size(); ++i) {
        // The optional is compared with the index. nullopt equals no index, so with nullopt no
        // device may hold the image.
        const bool expected = c.flashed == i;
        EXPECT_EQ(devices[i]->installed() == bytes, expected) << "device " << i;
        if (!expected) {
            // Devices that were not chosen must not even have been restarted.
            EXPECT_EQ(devices[i]->restarts(), 0) << "device " << i;
        }
    }
}

// For example, in AfterTheRestartTheDeviceItselfWins the wanted AB12 starts in application mode.
// After its restart, AB1234 and AB12 are both in DFU mode, and the full match AB12 is flashed, not
// the prefix match plugged first.
INSTANTIATE_TEST_SUITE_P(
    Serials, QDDFUBackendSerialTest,
    ::testing::Values(
        SerialCase{"FullMatchBeatsLongerSerialListedFirst",
                   {{u"AB1234", false}, {u"AB12", false}},
                   {kVid, kAppPid, "AB12"},
                   1},
        SerialCase{"FullMatchIgnoresLetterCase",
                   {{u"AB1234", false}, {u"AB12", false}},
                   {kVid, kAppPid, "ab12"},
                   1},
        SerialCase{"SolePrefixMatchIsTaken", {{u"AB1234", false}}, {kVid, kAppPid, "AB12"}, 0},
        SerialCase{"EmptySerialMatchesTheOnlyDevice", {{u"AB1234", false}}, {kVid, kAppPid, ""}, 0},
        SerialCase{"SeveralPrefixMatchesAreRefused",
                   {{u"AB1234", false}, {u"AB1299", false}},
                   {kVid, kAppPid, "AB12"},
                   std::nullopt},
        SerialCase{"AfterTheRestartTheDeviceItselfWins",
                   {{u"AB1234", true}, {u"AB12", false}},
                   {kVid, kAppPid, "AB12"},
                   1},
        SerialCase{"FullMatchAmongDevicesAlreadyInDfuMode",
                   {{u"AB1234", true}, {u"AB12", true}},
                   {kVid, kDfuPid, "AB12"},
                   1}),
    [](const ::testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

// A download that fails on the way: the exception, its text, and a device left where a
// second attempt succeeds. The fixture checks that no handle of the library stays open.
struct FailureCase {
    const char* name;
    // Runs after the device is plugged and before the download, to script where the download
    // fails.
    std::function<void(SubstituteLibrary&, ScriptedDfuDevice&)> arrange;
    bool fallback; // TryFallback rather than a plain USBBackendException
    std::string message;
    // Whether a second download on a freshly reset library is expected to succeed.
    bool retrySucceeds = true;
    // Copied into options.matchSerialNumber for both attempts.
    bool matchSerialNumber = true;
    // Also plugs SN-B2 already in DFU mode, so that two devices are in DFU mode at once.
    bool secondDeviceInDfu = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class QDDFUBackendFailureTest : public QDDFUBackendFixture,
                                public ::testing::WithParamInterface<FailureCase> {};

// Every failure must throw the expected text and type. It must leave the backend closed and no
// library handle open, whatever step failed.
TEST_P(QDDFUBackendFailureTest, ThrowsItsTextAndReleasesEverything) {
    const FailureCase& c = GetParam();
    auto device = plug(u"SN-A1");
    if (c.secondDeviceInDfu) {
        plug(u"SN-B2", true);
    }
    // Plugging happens first so that `arrange` can script the device as well as the library.
    c.arrange(library, *device);
    const auto bytes = image(1024);
    std::atomic<int> progress{0};
    Options options = kDeviceOptions;
    options.matchSerialNumber = c.matchSerialNumber;

    try {
        backend.doFWDownload(appId("SN-A1"), conf, bytes, progress, options);
        ADD_FAILURE() << "download went through";
    } catch (const USBBackendException& e) {
        EXPECT_EQ(e.what(), c.message);
        // Both kinds are caught as USBBackendException. The cast tells apart cases that ask for a
        // fallback.
        EXPECT_EQ(dynamic_cast<const TryFallback*>(&e) != nullptr, c.fallback);
    }
    EXPECT_FALSE(backend.isOpened());
    EXPECT_EQ(library.openHandles(), 0u);

    if (c.retrySucceeds) {
        library.reset();
        // A failure after the restart leaves the device in DFU mode, so the retry must address it
        // by the DFU PID.
        const auto id = device->inDfuMode() ? dfuId("SN-A1") : appId("SN-A1");
        EXPECT_TRUE(backend.doFWDownload(id, conf, bytes, progress, options));
        EXPECT_EQ(device->installed(), bytes);
        EXPECT_EQ(progress.load(), 100);
    }
}

constexpr uint32_t kFailed = Pellix::TSTATUS_FAILED;
// Builds an `arrange` that makes one library function return `status`. afterCalls defaults to 0
// and is passed to failCall unchanged.
auto failing(const char* function, uint32_t status, uint32_t afterCalls = 0) {
    return [=](SubstituteLibrary& library, ScriptedDfuDevice&) {
        library.failCall(function, status, afterCalls);
    };
}

// DeviceNeverComesBack expects no retry because the device stays off the bus after its restart.
// The last case turns the serial check off and plugs a second DFU-mode device.
INSTANTIATE_TEST_SUITE_P(
    Failures, QDDFUBackendFailureTest,
    ::testing::Values(
        FailureCase{"DeviceNotFound",
                    [](SubstituteLibrary& library, ScriptedDfuDevice&) {
                        // Failing enumeration means no device is found at open, which asks for a
                        // fallback.
                        library.failCall("QDDFU_EnumerateUsbDfuDevices", kFailed);
                    },
                    true, "QDDFU failed to open device"},
        FailureCase{"RestartRefused", failing("QDDFU_RebootDevice", kFailed), false,
                    "QDDFU RebootDevice -469794815 (general failure)"},
        FailureCase{"DeviceNeverComesBack",
                    [](SubstituteLibrary&, ScriptedDfuDevice& device) { device.staysAway(); }, true,
                    "QDDFU Enumerate after DFU reset failed", false},
        // Two opens find the device in application mode, one lists it in DFU mode.
        FailureCase{"DfuModeDeviceCannotBeOpened", failing("QDDFU_OpenDevice", kFailed, 3), true,
                    "QDDFU failed to open device in DFU"},
        FailureCase{"ImageRefused",
                    failing("QDDFU_LoadFirmwareFromBuffer", Pellix::TSTATUS_NO_MEMORY), false,
                    "QDDFU LoadFirmwareFromBuffer -469794784, (out of memory)"},
        FailureCase{"UpgradeNotStarted",
                    failing("QDDFU_StartUpgrade", Pellix::TSTATUS_INVALID_HANDLE), false,
                    "QDDFU StartUpgrade -469794744, (invalid handle)"},
        FailureCase{"StatusCallFails", failing("QDDFU_GetUpgradeStatus", kFailed), false,
                    "QDDFU GetUpgradeStatus -469794815, (general failure)"},
        FailureCase{"UpgradeFailsHalfway",
                    [](SubstituteLibrary& library, ScriptedDfuDevice&) {
                        // With 1024 bytes in 256-byte blocks, byte 512 is where block 2 starts. So
                        // this library-side failure and the device-side failure at block 2 in the
                        // next case hit the same point and must produce the same text.
                        library.failUpgradeAt(512, Pellix::TSTATUS_DFU_STATE_ERROR | 7);
                    },
                    false, "QDDFU GetUpgradeStatus error -469790457, (device reported errVERIFY)"},
        FailureCase{"DeviceReportsDfuError",
                    [](SubstituteLibrary&, ScriptedDfuDevice& device) { device.failAtBlock(2, 7); },
                    false, "QDDFU GetUpgradeStatus error -469790457, (device reported errVERIFY)"},
        FailureCase{"FinishRefused", failing("QDDFU_FinishUpgrade", kFailed), false,
                    "QDDFU FinishUpgrade -469794815, (general failure)"},
        FailureCase{"SeveralDevicesInDfuModeWithoutSerialCheck",
                    [](SubstituteLibrary&, ScriptedDfuDevice&) {}, false,
                    "QDDFU SN check disabled and multiple devices in DFU mode found.", false, false,
                    true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The ambiguity must be refused before any image reaches the library.
TEST_F(QDDFUBackendTest, SeveralDevicesInDfuModeWithoutSerialCheckNeverLoadTheImage) {
    plug(u"SN-A1");
    plug(u"SN-B2", true);
    std::atomic<int> progress{0};
    EXPECT_THROW(backend.doFWDownload(appId("SN-A1"), conf, image(100), progress,
                                      {true, false, true, false}),
                 USBBackendException);
    // Not one LoadFirmware call may appear in the log.
    EXPECT_TRUE(calls({"QDDFU_LoadFirmware"}).empty());
}

TEST_F(QDDFUBackendTest, MissingFunctionsCountAsNotAvailable) {
    // Takes two functions out of the process-wide table for this test only.
    struct Without {
        // QDDfuApi::mInstance is the table shared by the whole process, so the removed entries
        // must be put back.
        QDDfuApi& api = QDDfuApi::mInstance;
        QDDFU_FinishUpgrade_t finish = api.QDDFU_FinishUpgrade;
        QDDFU_GetErrorText_t errorText = api.QDDFU_GetErrorText;
        // The entries are cleared on construction and restored by the destructor when the test
        // body ends, including when it leaves early.
        Without() {
            api.QDDFU_FinishUpgrade = nullptr;
            api.QDDFU_GetErrorText = nullptr;
        }
        ~Without() {
            api.QDDFU_FinishUpgrade = finish;
            api.QDDFU_GetErrorText = errorText;
        }
    } without;
    auto device = plug(u"SN-A1");
    std::atomic<int> progress{0};

    try {
        backend.doFWDownload(appId("SN-A1"), conf, image(512), progress, kDeviceOptions);
        ADD_FAILURE() << "download went through";
    } catch (const USBBackendException& e) {
        // A missing FinishUpgrade is reported with its own status. The missing GetErrorText leaves
        // the brackets empty.
        EXPECT_STREQ(e.what(), "QDDFU FinishUpgrade -469794764, ()");
    }
}

} // namespace
} // namespace QdTest
