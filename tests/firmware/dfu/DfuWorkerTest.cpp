/*
 * Drives the DFU_ entry points and DfuDriverApi against a ScriptedDfuDevice on an emulated bus. It
 * covers argument checks, image handling, download, upload, revert, abort, timeout and device
 * errors. A fixture test plugs and enumerates one device, loads an image and starts a process. It
 * then polls DFU_GetStatus from the test thread until the state is Finished or Failed, and checks
 * what the device recorded. Only one process may exist at a time, and DFU_EndProc returns the
 * status to Idle while the loaded image stays.
 */
#include "firmware/dfu/DfuDriverApi.h"
#include "firmware/dfu/ScriptedDfuDevice.h"
#include "support/Clock.h"

#include <VexaAPI/DfuApi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Pellix;
using namespace DfuTest;
using namespace std::chrono_literals;
using ORV::Support::ManualClock;

namespace {

// Byte i is i * 13 plus i / 512, cut to a byte. i = 0 and i = 256 both give 0, but i = 512 gives
// 6657, stored as 1, and i = 1024 gives 13314, stored as 2. So each 1024-byte block starts
// differently, and swapped or repeated blocks are caught.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
    }
    return bytes;
}

// What DFU_GetStatus last reported. error is read as a TSTATUS in the failing tests.
struct ProcessEnd {
    tagDfuProcState state;
    uint32_t done;
    uint32_t total;
    int error;
};

// The DFU_ functions on a scripted device; time on a manual clock, so that every wait of the
// engine (settle times, searches of two minutes) passes at once.
class DfuEntryPointsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The manual clock is installed before the bus so that every engine wait goes through it.
        // TearDown removes it last.
        ORV::Support::installProcessClock(clock_);
        bus_ = EmulatedBus::install();
    }
    void TearDown() override {
        // The DFU_ functions take no handle, so their process and image last between tests. They
        // are ended and unloaded before the bus is uninstalled.
        DFU_EndProc();
        DFU_UnloadFirmwareImage();
        EmulatedBus::uninstall();
        ORV::Support::installProcessClock(nullptr);
    }

    std::shared_ptr<ScriptedDfuDevice> Plug(DfuDeviceOptions options = {}) {
        device_ = std::make_shared<ScriptedDfuDevice>(options);
        device_->plugInto(bus_);
        // Both PIDs are in the filter so the device is found in whichever mode it starts. Exactly
        // one match is expected.
        const tagDfuVidPid filter[] = {{options.vid, options.appPid},
                                       {options.vid, options.dfuPid}};
        EXPECT_EQ(DFU_EnumerateDevices(filter, 2), TSTATUS_SUCCESS);
        EXPECT_EQ(DFU_GetDeviceCount(), 1u);
        return device_;
    }

    // Polls until the process has ended (in real time, bounded).
    static ProcessEnd WaitForEnd() {
        ProcessEnd end{};
        // The deadline uses real steady_clock time, because the manual clock moves only when the
        // engine sleeps on it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            EXPECT_EQ(DFU_GetStatus(&end.state, &end.done, &end.total, &end.error),
                      TSTATUS_SUCCESS);
            if (end.state == DfuProcState_Finished || end.state == DfuProcState_Failed) {
                return end;
            }
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < deadline);
        ADD_FAILURE() << "the process did not end";
        return end;
    }

    std::chrono::milliseconds Slept() const {
        // The total engine sleep recorded by the manual clock, used to check settle and search
        // times.
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_->slept());
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<EmulatedBus> bus_;
    std::shared_ptr<ScriptedDfuDevice> device_;
};

TEST(DfuApiVersion, OnlyOnePointZeroIsCompatible) {
    // The packed version has 1 in the upper 16 bits and 0 in the lower. Only exactly 1.0 is
    // accepted: 1.1, 0.0 and 2.0 are all refused.
    EXPECT_EQ(DFU_GetApiVersion(), 0x00010000u);
    EXPECT_TRUE(DFU_CheckApiVersion(1, 0));
    EXPECT_FALSE(DFU_CheckApiVersion(1, 1));
    EXPECT_FALSE(DFU_CheckApiVersion(0, 0));
    EXPECT_FALSE(DFU_CheckApiVersion(2, 0));
}

TEST(DfuDriverApiStart, NeedsAnImageAndAnEnumeration) {
    DfuDriverApi api;
    // The image check comes first: with no image, the missing enumeration is not reported.
    EXPECT_EQ(api.StartDfuDownload(0, 0, 0), TSTATUS_NO_IMAGE_LOADED);
    const uint8_t byte = 1;
    ASSERT_EQ(api.LoadFromBuffer(&byte, 1), TSTATUS_SUCCESS);
    EXPECT_EQ(api.StartDfuDownload(0, 0, 0), TSTATUS_ENUM_REQUIRED);
    EXPECT_EQ(api.StartDfuUpload(0, 0, 0), TSTATUS_ENUM_REQUIRED);
    EXPECT_EQ(api.StartDfuRevert(0, 0), TSTATUS_ENUM_REQUIRED);
    uint32_t count = 7;
    // GetDeviceCount fails before any enumeration and still zeroes its output, 7 becoming 0.
    EXPECT_EQ(api.GetDeviceCount(count), TSTATUS_FAILED);
    EXPECT_EQ(count, 0u);
    tagDfuProcState state = DfuProcState_Failed;
    uint32_t done = 1;
    uint32_t total = 1;
    int error = 1;
    // With no process at all, status still succeeds and overwrites Failed with Idle.
    EXPECT_EQ(api.GetDfuStatus(state, done, total, error), TSTATUS_SUCCESS);
    EXPECT_EQ(state, DfuProcState_Idle);
}

TEST_F(DfuEntryPointsTest, ArgumentsAreCheckedBeforeAnythingStarts) {
    Plug();
    const auto image = Pattern(100);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 100), TSTATUS_SUCCESS);

    // Only one device was enumerated, so index 1 is out of range and gets its own status, unlike
    // the 256 in the second argument.
    EXPECT_EQ(DFU_StartDownload(1, 0, 0), TSTATUS_INVALID_INDEX);
    EXPECT_EQ(DFU_StartDownload(0, 256, 0), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_StartUpload(0, 256, 0), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_StartRevertToFactoryImage(5, 0), TSTATUS_INVALID_INDEX);
    // All-null outputs are refused, while a lone state pointer is accepted.
    EXPECT_EQ(DFU_GetStatus(nullptr, nullptr, nullptr, nullptr), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_EnumerateDevices(nullptr, 1), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_LoadFirmwareImageFromBuffer(nullptr, 10), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 0), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_LoadFirmwareImageFromFile(nullptr), TSTATUS_INVALID_PARAMETER);

    tagDfuProcState state = DfuProcState_Failed;
    EXPECT_EQ(DFU_GetStatus(&state, nullptr, nullptr, nullptr), TSTATUS_SUCCESS);
    EXPECT_EQ(state, DfuProcState_Idle) << "nothing was started";
    // Each refused call returned before sending any request to the device.
    EXPECT_TRUE(device_->requests().empty()) << "nothing reached the device";
}

TEST_F(DfuEntryPointsTest, FirmwareImageSizeOfEitherImage) {
    uint32_t size = 0;
    // The second argument picks the image: 0 is the loaded image, 1 is the image read back by an
    // upload, and 2 is refused.
    EXPECT_EQ(DFU_GetFirmwareImageSize(nullptr, 0), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_GetFirmwareImageSize(&size, 2), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_GetFirmwareImageSize(&size, 0), TSTATUS_NOT_AVAILABLE);
    EXPECT_EQ(DFU_GetFirmwareImageSize(&size, 1), TSTATUS_NOT_AVAILABLE);

    const auto image = Pattern(1234);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 1234), TSTATUS_SUCCESS);
    EXPECT_EQ(DFU_GetFirmwareImageSize(&size, 0), TSTATUS_SUCCESS);
    EXPECT_EQ(size, 1234u);
    EXPECT_EQ(DFU_GetFirmwareImageSize(&size, 1), TSTATUS_NOT_AVAILABLE) << "nothing read back";
    EXPECT_EQ(DFU_UnloadFirmwareImage(), TSTATUS_SUCCESS);
    EXPECT_EQ(DFU_GetFirmwareImageSize(&size, 0), TSTATUS_NOT_AVAILABLE);
}

TEST_F(DfuEntryPointsTest, PropertiesOfAnEnumeratedDevice) {
    DfuDeviceOptions options;
    options.startInDfuMode = false;
    options.location = 0x02130000;
    Plug(options);
    tagDfuDeviceProperties properties{};
    ASSERT_EQ(DFU_GetDeviceProperties(0, &properties), TSTATUS_SUCCESS);
    EXPECT_EQ(properties.productId, options.appPid);
    EXPECT_EQ(properties.locationId, 0x02130000u);
    // The serial comes from string index 3, the index the device descriptor gives.
    EXPECT_STREQ(properties.serialNumber, "SN-42");
    EXPECT_EQ(DFU_GetDeviceProperties(0, nullptr), TSTATUS_INVALID_PARAMETER);
    // A bad index here gives FAILED, not the INVALID_INDEX of the Start calls.
    EXPECT_EQ(DFU_GetDeviceProperties(1, &properties), TSTATUS_FAILED);
}

TEST_F(DfuEntryPointsTest, StayInDfuModeEndsAtFinishedWithoutASearch) {
    Plug(); // in DFU mode
    const auto image = Pattern(5000);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 5000), TSTATUS_SUCCESS);
    // NO_RESTART leaves the device in DFU mode. So WAIT_FOR_APP has nothing to wait for, which the
    // 1000 ms of Slept() below confirms.
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_NO_RESTART | DFU_PROC_FLAG_WAIT_FOR_APP),
              TSTATUS_SUCCESS);
    EXPECT_EQ(DFU_StartDownload(0, 0, 0), TSTATUS_NOT_ALLOWED) << "one process at a time";

    const auto end = WaitForEnd();
    EXPECT_EQ(end.state, DfuProcState_Finished);
    EXPECT_EQ(end.done, 5000u);
    EXPECT_EQ(end.total, 5000u);
    EXPECT_EQ(device_->downloaded(), image);
    EXPECT_TRUE(device_->inDfuMode());
    EXPECT_TRUE(device_->classRequests(Dfu::kRestartIntoApplication).empty());
    EXPECT_EQ(Slept(), 1000ms) << "the settle time before the download, no search";

    EXPECT_EQ(DFU_StartDownload(0, 0, 0), TSTATUS_NOT_ALLOWED) << "until the process is ended";
    EXPECT_EQ(DFU_EndProc(), TSTATUS_SUCCESS);
    tagDfuProcState state = DfuProcState_Failed;
    uint32_t done = 1;
    uint32_t total = 1;
    EXPECT_EQ(DFU_GetStatus(&state, &done, &total, nullptr), TSTATUS_SUCCESS);
    EXPECT_EQ(state, DfuProcState_Idle);
    EXPECT_EQ(done, 0u);
    // EndProc also zeroes the done and total counters.
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(DFU_GetFirmwareImageSize(&total, 0), TSTATUS_SUCCESS)
        << "the loaded image survives the process";
}

TEST_F(DfuEntryPointsTest, DownloadFromApplicationModeAndBack) {
    DfuDeviceOptions options;
    options.startInDfuMode = false;
    Plug(options);
    const auto image = Pattern(9000);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 9000), TSTATUS_SUCCESS);
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), TSTATUS_SUCCESS);

    const auto end = WaitForEnd();
    ASSERT_EQ(end.state, DfuProcState_Finished) << std::hex << end.error;
    EXPECT_EQ(end.done, 9000u);
    EXPECT_EQ(device_->downloaded(), image);
    // One vendor restart into DFU mode and one back to the application.
    EXPECT_EQ(device_->classRequests(Dfu::kRestartIntoDfu).size(), 1u);
    EXPECT_EQ(device_->classRequests(Dfu::kRestartIntoApplication).size(), 1u);
    EXPECT_FALSE(device_->inDfuMode());
    ASSERT_EQ(DFU_EndProc(), TSTATUS_SUCCESS);

    // Found again in application mode, running the new firmware.
    const tagDfuVidPid filter[] = {{options.vid, 0xFFFF}};
    ASSERT_EQ(DFU_EnumerateDevices(filter, 1), TSTATUS_SUCCESS);
    tagDfuDeviceProperties properties{};
    ASSERT_EQ(DFU_GetDeviceProperties(0, &properties), TSTATUS_SUCCESS);
    EXPECT_EQ(properties.productId, options.appPid);
    // The device adds its manifestation count to bcdDevice, so one download turns 0x0100 into
    // 0x0101.
    EXPECT_EQ(properties.bcdDevice, options.bcdDevice + 1u);
}

// A device that is not manifestation tolerant and has the will-detach bit restarts into its
// new firmware by itself: a restart request would find no device and fail the update.
TEST_F(DfuEntryPointsTest, DeviceThatLeavesAfterManifestationIsNotSentARestart) {
    DfuDeviceOptions options;
    options.startInDfuMode = false;
    options.attributes = 0x0B; // download, upload, will detach; not tolerant
    Plug(options);
    const auto image = Pattern(3000);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 3000), TSTATUS_SUCCESS);
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), TSTATUS_SUCCESS);

    const auto end = WaitForEnd();
    EXPECT_EQ(end.state, DfuProcState_Finished) << std::hex << end.error;
    // In the device's status handling, a cleared 0x04 bit with 0x08 set makes it report
    // manifestation once and restart itself into application mode.
    EXPECT_EQ(device_->manifestations(), 1u);
    EXPECT_TRUE(device_->classRequests(Dfu::kRestartIntoApplication).empty());
    EXPECT_FALSE(device_->inDfuMode());
}

TEST_F(DfuEntryPointsTest, DeviceThatNeverComesBackTimesOut) {
    DfuDeviceOptions options;
    options.startInDfuMode = false;
    Plug(options);
    // After the restart into DFU mode the device stays off the bus, so the engine's search runs
    // out.
    device_->setNeverComesBack(true);
    const auto image = Pattern(100);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 100), TSTATUS_SUCCESS);
    ASSERT_EQ(DFU_StartDownload(0, 0, 0), TSTATUS_SUCCESS);

    const auto end = WaitForEnd();
    EXPECT_EQ(end.state, DfuProcState_Failed);
    EXPECT_EQ(static_cast<TSTATUS>(end.error), TSTATUS_TIMEOUT);
    // 120 to 122 s covers the two-minute search plus the settle time. downloaded() is empty
    // because the device never reached DFU mode.
    EXPECT_GE(Slept(), 120s);
    EXPECT_LE(Slept(), 122s);
    EXPECT_TRUE(device_->downloaded().empty());
}

TEST_F(DfuEntryPointsTest, EndProcAbortsARunningDownload) {
    Plug();
    // The status of the third block is held until the caller has waited long enough to
    // have asked for the abort.
    device_->holdStatusOfBlock(2, clock_, 300ms);
    const auto image = Pattern(8 * 1024);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 8 * 1024), TSTATUS_SUCCESS);
    ASSERT_EQ(DFU_StartDownload(0, 0, 0), TSTATUS_SUCCESS);

    // EndProc during a running download returns ABORTED and leaves the status Idle.
    EXPECT_EQ(DFU_EndProc(), TSTATUS_ABORTED);

    tagDfuProcState state = DfuProcState_Failed;
    ASSERT_EQ(DFU_GetStatus(&state, nullptr, nullptr, nullptr), TSTATUS_SUCCESS);
    EXPECT_EQ(state, DfuProcState_Idle);
    EXPECT_EQ(device_->requests().back().setup.bRequest, Dfu::kAbort);
    // 8 KiB in 1024-byte blocks needs 8 data DNLOADs plus the empty one for manifestation. Fewer
    // than 8 shows the data stopped early.
    EXPECT_LT(device_->classRequests(Dfu::kDnload).size(), 8u);
    EXPECT_EQ(device_->manifestations(), 0u);
}

TEST_F(DfuEntryPointsTest, UploadReadsTheImageBack) {
    Plug();
    const auto firmware = Pattern(5000);
    device_->setUploadImage(firmware);
    // The 3 reaches the device as the wValue of SELECT_IMAGE, checked below.
    ASSERT_EQ(DFU_StartUpload(0, 3, DFU_PROC_FLAG_NO_RESTART), TSTATUS_SUCCESS);
    const auto end = WaitForEnd();
    ASSERT_EQ(end.state, DfuProcState_Finished) << std::hex << end.error;
    EXPECT_EQ(end.done, 5000u);

    uint32_t size = 0;
    ASSERT_EQ(DFU_GetFirmwareImageSize(&size, 1), TSTATUS_SUCCESS);
    EXPECT_EQ(size, 5000u);
    std::vector<uint8_t> buffer(size);
    uint32_t copied = 0;
    // A buffer one byte short is refused, as are null buffer or count pointers.
    EXPECT_EQ(DFU_GetFirmwareImage(buffer.data(), size - 1, &copied, 0), TSTATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(DFU_GetFirmwareImage(nullptr, size, &copied, 0), TSTATUS_INVALID_PARAMETER);
    EXPECT_EQ(DFU_GetFirmwareImage(buffer.data(), size, nullptr, 0), TSTATUS_INVALID_PARAMETER);
    ASSERT_EQ(DFU_GetFirmwareImage(buffer.data(), size, &copied, 0), TSTATUS_SUCCESS);
    EXPECT_EQ(copied, 5000u);
    EXPECT_EQ(buffer, firmware);
    EXPECT_EQ(device_->classRequests(Dfu::kSelectImage).at(0).setup.wValue, 3);

    ASSERT_EQ(DFU_EndProc(), TSTATUS_SUCCESS);
    // EndProc drops the read-back image, unlike the loaded one.
    EXPECT_EQ(DFU_GetFirmwareImage(buffer.data(), size, &copied, 0), TSTATUS_OBJECT_NOT_FOUND);
}

TEST_F(DfuEntryPointsTest, RevertThenRestart) {
    Plug();
    ASSERT_EQ(DFU_StartRevertToFactoryImage(0, 0), TSTATUS_SUCCESS);
    const auto end = WaitForEnd();
    ASSERT_EQ(end.state, DfuProcState_Finished) << std::hex << end.error;
    std::vector<uint8_t> vendor;
    for (const auto& r : device_->requests()) {
        // Requests at 0xF1 and above are collected in order, so the expected list checks both
        // which ones were sent and their order.
        if (r.setup.bRequest >= 0xF1) {
            vendor.push_back(r.setup.bRequest);
        }
    }
    EXPECT_EQ(vendor, (std::vector<uint8_t>{0xF1, 0xF3}));
}

TEST_F(DfuEntryPointsTest, DeviceErrorFailsTheProcessWithItsStatus) {
    Plug();
    // The GETSTATUS after block 1, the second block, reports an error with the verify status.
    device_->scriptBlock(1, {{Dfu::kDfuError, 0, Dfu::kErrVerify}});
    const auto image = Pattern(3000);
    ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), 3000), TSTATUS_SUCCESS);
    ASSERT_EQ(DFU_StartDownload(0, 0, 0), TSTATUS_SUCCESS);
    const auto end = WaitForEnd();
    EXPECT_EQ(end.state, DfuProcState_Failed);
    EXPECT_EQ(static_cast<TSTATUS>(end.error), 0xE3FF9107u);
    // Only block 0 counts as done, 1024 bytes; total keeps the full 3000.
    EXPECT_EQ(end.done, 1024u);
    EXPECT_EQ(end.total, 3000u);
    // No restart follows a failed download.
    EXPECT_TRUE(device_->classRequests(Dfu::kRestartIntoApplication).empty());
}

} // namespace
