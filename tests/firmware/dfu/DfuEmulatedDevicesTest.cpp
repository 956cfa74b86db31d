// Firmware updates through the DFU_ entry points on the family's emulated devices: from
// application mode into DFU mode, the image sent, the restart, and the device found again
// running the new firmware; read-back, revert, and every fault a device can show.
#include "support/Clock.h"
#include "support/IOReturnCodes.h"
#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <VexaAPI/DfuApi.h>
#include <VexaAPI/EmulatedBus.h>
#include <VexaAPI/EmulatedVexaDevices.h>
#include <VexaAPI/TStatus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace ORV::Emulation;
using namespace std::chrono_literals;
using ORV::OrvaneDeviceVersionTriple;
using ORV::Support::ManualClock;
using Pellix::TSTATUS;

namespace {

// Port location the emulated device is plugged in at. The restart test checks that the
// re-enumerated device reports this same locationId.
constexpr uint32_t kLocation = 0x01340000;

// One reading of DFU_GetStatus: the process state, the bytes done, the bytes in total and the
// error code, in the order of that call's output parameters.
struct Sample {
    tagDfuProcState state;
    uint32_t done;
    uint32_t total;
    int error;
};

class DfuEmulatedDevicesTest : public ::testing::Test {
protected:
    // The manual clock is installed as the process clock before the bus exists, and TearDown
    // removes the two in the reverse order.
    void SetUp() override {
        ORV::Support::installProcessClock(clock_);
        bus_ = EmulatedBus::install();
    }
    void TearDown() override {
        // Ends any process still running after a failed assertion and drops the loaded image
        // before the emulated bus is uninstalled, so no process, image or bus outlives the test.
        DFU_EndProc();
        DFU_UnloadFirmwareImage();
        EmulatedBus::uninstall();
        ORV::Support::installProcessClock(nullptr);
    }

    // Builds the emulated model, takes its vendor and product ids from its own device descriptor,
    // plugs it in and enumerates. vid_ and pid_ then serve both as the enumeration filter and as
    // the ids stamped into test images.
    void Plug(const std::string& model, EmulatedDeviceMode mode = EmulatedDeviceMode::Application) {
        device_ = makeEmulatedVexaDevice(model, std::nullopt, kLocation, mode);
        const auto descriptor = device_->deviceDescriptor();
        // idVendor and idProduct lie little-endian at bytes 8–9 and 10–11 of the USB device
        // descriptor, so the bytes 0x34, 0x12 give 0x1234.
        vid_ = uint16_t(descriptor[8] | descriptor[9] << 8);
        pid_ = uint16_t(descriptor[10] | descriptor[11] << 8);
        bus_->plug(device_);
        Enumerate();
    }
    void Enumerate() {
        // Filters on the plugged device's vendor id and requires exactly one match, so index 0 in
        // the later DFU_ calls is that device.
        const tagDfuVidPid filter[] = {{vid_, 0xFFFF}};
        ASSERT_EQ(DFU_EnumerateDevices(filter, 1), Pellix::TSTATUS_SUCCESS);
        ASSERT_EQ(DFU_GetDeviceCount(), 1u);
    }
    void Load(const std::vector<uint8_t>& image) {
        ASSERT_EQ(DFU_LoadFirmwareImageFromBuffer(image.data(), uint32_t(image.size())),
                  Pellix::TSTATUS_SUCCESS);
    }

    // Polls until the process ends (bounded in real time), keeping every sample.
    Sample WaitForEnd() {
        // Every sample is kept in samples_ so callers can check the whole progress sequence, not
        // only the end.
        samples_.clear();
        // The deadline uses steady_clock, not the installed ManualClock, so it bounds real time.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        do {
            Sample s{};
            EXPECT_EQ(DFU_GetStatus(&s.state, &s.done, &s.total, &s.error),
                      Pellix::TSTATUS_SUCCESS);
            samples_.push_back(s);
            if (s.state == DfuProcState_Finished || s.state == DfuProcState_Failed) {
                return s;
            }
            std::this_thread::sleep_for(1ms);
        } while (std::chrono::steady_clock::now() < deadline);
        // On timeout the last sample is returned, so the caller's state check still fails and
        // shows the state the process was stuck in.
        ADD_FAILURE() << "the process did not end";
        return samples_.back();
    }

    // Created for each fixture instance and installed as the process clock by SetUp.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<EmulatedBus> bus_;
    std::shared_ptr<EmulatedUsbDevice> device_;
    uint16_t vid_ = 0;
    uint16_t pid_ = 0;
    std::vector<Sample> samples_;
};

// One model of each generation: the second is manifestation tolerant, the first is not and
// leaves the bus by itself after manifestation.
class DownloadOnEachGeneration : public DfuEmulatedDevicesTest,
                                 public ::testing::WithParamInterface<std::string> {};

// Downloads a 100 000-byte image with version 9.8.7 and the wait-for-app flag. It then checks the
// final progress, every earlier sample, the bytes the emulated device received, its installed
// version and that it is back in application mode.
TEST_P(DownloadOnEachGeneration, IntoDfuModeAndBackWithTheNewFirmware) {
    Plug(GetParam());
    const auto image = makeFirmwareImage(vid_, pid_, {9, 8, 7}, 100'000, 3);
    Load(image);
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), Pellix::TSTATUS_SUCCESS);

    const Sample end = WaitForEnd();
    ASSERT_EQ(end.state, DfuProcState_Finished) << std::hex << end.error;
    EXPECT_EQ(end.done, image.size());
    EXPECT_EQ(end.total, image.size());
    // Every sample must give the full image size as total and a done count no smaller than the one
    // before it; the first sample is compared against 0.
    uint32_t last = 0;
    for (const auto& s : samples_) {
        EXPECT_EQ(s.total, image.size());
        EXPECT_GE(s.done, last) << "progress never goes back";
        last = s.done;
    }
    EXPECT_EQ(emulatedDownloadedImage(*device_), image);
    EXPECT_EQ(emulatedInstalledFirmwareVersion(*device_), (OrvaneDeviceVersionTriple{9, 8, 7}));
    EXPECT_EQ(emulatedDeviceMode(*device_), EmulatedDeviceMode::Application);
    ASSERT_EQ(DFU_EndProc(), Pellix::TSTATUS_SUCCESS);

    // The restarted device is listed again at its port, in application mode.
    Enumerate();
    // After re-enumeration, index 0 must report the same product id and the kLocation port, which
    // shows the device came back at the same place.
    tagDfuDeviceProperties properties{};
    ASSERT_EQ(DFU_GetDeviceProperties(0, &properties), Pellix::TSTATUS_SUCCESS);
    EXPECT_EQ(properties.productId, pid_);
    EXPECT_EQ(properties.locationId, kLocation);
}

// The model string becomes the test name suffix, e.g.
// IntoDfuModeAndBackWithTheNewFirmware/VexaAlpha.
INSTANTIATE_TEST_SUITE_P(Models, DownloadOnEachGeneration,
                         ::testing::Values("VexaDelta2", "VexaAlpha"),
                         [](const auto& info) { return info.param; });

// A 70 000-byte image is downloaded first so the upload has known contents to compare with. The
// read-back must equal that image byte for byte, and the device must end in application mode.
TEST_F(DfuEmulatedDevicesTest, UploadReadsTheDownloadedImageBack) {
    Plug("VexaZeta");
    const auto image = makeFirmwareImage(vid_, pid_, {2, 0, 1}, 70'000, 5);
    Load(image);
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), Pellix::TSTATUS_SUCCESS);
    ASSERT_EQ(WaitForEnd().state, DfuProcState_Finished);
    ASSERT_EQ(DFU_EndProc(), Pellix::TSTATUS_SUCCESS);

    Enumerate();
    ASSERT_EQ(DFU_StartUpload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), Pellix::TSTATUS_SUCCESS);
    const Sample end = WaitForEnd();
    ASSERT_EQ(end.state, DfuProcState_Finished) << std::hex << end.error;
    // The image size is queried first and the buffer is sized to it before the image is copied
    // out.
    uint32_t size = 0;
    ASSERT_EQ(DFU_GetFirmwareImageSize(&size, 1), Pellix::TSTATUS_SUCCESS);
    std::vector<uint8_t> readBack(size);
    uint32_t copied = 0;
    ASSERT_EQ(DFU_GetFirmwareImage(readBack.data(), size, &copied, 0), Pellix::TSTATUS_SUCCESS);
    EXPECT_EQ(readBack, image);
    EXPECT_EQ(emulatedDeviceMode(*device_), EmulatedDeviceMode::Application);
}

TEST_F(DfuEmulatedDevicesTest, RevertInstallsTheFactoryImage) {
    Plug("VexaDelta2");
    // The factory version is captured before any download, so it can be compared after the revert.
    const auto factory = emulatedInstalledFirmwareVersion(*device_);
    Load(makeFirmwareImage(vid_, pid_, {5, 5, 5}, 20'000));
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), Pellix::TSTATUS_SUCCESS);
    ASSERT_EQ(WaitForEnd().state, DfuProcState_Finished);
    ASSERT_EQ(DFU_EndProc(), Pellix::TSTATUS_SUCCESS);
    ASSERT_EQ(emulatedInstalledFirmwareVersion(*device_), (OrvaneDeviceVersionTriple{5, 5, 5}));

    Enumerate();
    ASSERT_EQ(DFU_StartRevertToFactoryImage(0, DFU_PROC_FLAG_WAIT_FOR_APP),
              Pellix::TSTATUS_SUCCESS);
    const Sample end = WaitForEnd();
    ASSERT_EQ(end.state, DfuProcState_Finished) << std::hex << end.error;
    EXPECT_EQ(emulatedInstalledFirmwareVersion(*device_), factory);
    EXPECT_EQ(emulatedDeviceMode(*device_), EmulatedDeviceMode::Application);
}

// --- Faults: each ends the process in its status, without a hang ---

struct FaultCase {
    // name is both the printed case and the test name suffix. arm runs after plugging and before
    // the image is loaded. state and error are the expected end of the process.
    std::string name;
    std::function<void(EmulatedUsbDevice&)> arm;
    tagDfuProcState state;
    TSTATUS error;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadFaults : public DfuEmulatedDevicesTest,
                       public ::testing::WithParamInterface<FaultCase> {};

// Plugs a VexaDelta2, arms the fault and downloads 6 × 4096 = 24 576 bytes, so faults at blocks 1
// to 4 fall inside the image. Whatever the fault, the process must end in the expected state and
// error, and DFU_EndProc must still succeed.
TEST_P(DownloadFaults, EndInTheirStatus) {
    const auto& c = GetParam();
    Plug("VexaDelta2");
    c.arm(*device_);
    Load(makeFirmwareImage(vid_, pid_, {3, 0, 0}, 6 * 4096));
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), Pellix::TSTATUS_SUCCESS);
    const Sample end = WaitForEnd();
    EXPECT_EQ(end.state, c.state);
    EXPECT_EQ(static_cast<TSTATUS>(end.error), c.error) << std::hex << end.error;
    EXPECT_EQ(DFU_EndProc(), Pellix::TSTATUS_SUCCESS);
}

// Turns a setter of EmulatedDfuBehaviour fields into an arm function. It starts from a
// default-constructed behaviour, lets f change it and installs it on the device, failing the test
// if the device refuses it.
std::function<void(EmulatedUsbDevice&)> Behaviour(std::function<void(EmulatedDfuBehaviour&)> f) {
    return [f](EmulatedUsbDevice& device) {
        EmulatedDfuBehaviour b;
        f(b);
        ASSERT_TRUE(setEmulatedDfuBehaviour(device, b));
    };
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DownloadFaults,
    ::testing::Values(
        FaultCase{"BusyFor100PollsIsWaitedFor", Behaviour([](EmulatedDfuBehaviour& b) {
                      // With 100 busy polls at block 2 the download still finishes, and with 101
                      // it ends in TSTATUS_TIMEOUT. Together the two cases pin where waiting
                      // stops.
                      b.busyStep = EmulatedDfuBehaviour::Step::atBlock(2);
                      b.busyPollsAtStep = 100;
                  }),
                  DfuProcState_Finished, Pellix::TSTATUS_SUCCESS},
        FaultCase{"BusyFor101PollsTimesOut", Behaviour([](EmulatedDfuBehaviour& b) {
                      b.busyStep = EmulatedDfuBehaviour::Step::atBlock(2);
                      b.busyPollsAtStep = 101;
                  }),
                  DfuProcState_Failed, Pellix::TSTATUS_TIMEOUT},
        FaultCase{"BusyManifestation", Behaviour([](EmulatedDfuBehaviour& b) {
                      // Twenty busy polls during manifestation are waited out.
                      b.busyStep = EmulatedDfuBehaviour::Step::atManifestation();
                      b.busyPollsAtStep = 20;
                  }),
                  DfuProcState_Finished, Pellix::TSTATUS_SUCCESS},
        FaultCase{"ErrorVerifyAtABlock", Behaviour([](EmulatedDfuBehaviour& b) {
                      // The expected error carries the device's status byte as its low byte:
                      // errorStatus 0x07 gives 0xE3FF9107, and 0x0A in the next case gives
                      // 0xE3FF910A.
                      b.errorStep = EmulatedDfuBehaviour::Step::atBlock(3);
                      b.errorStatus = 0x07;
                  }),
                  DfuProcState_Failed, 0xE3FF9107},
        FaultCase{"ErrorAtManifestation", Behaviour([](EmulatedDfuBehaviour& b) {
                      b.errorStep = EmulatedDfuBehaviour::Step::atManifestation();
                      b.errorStatus = 0x0A; // errFIRMWARE
                  }),
                  DfuProcState_Failed, 0xE3FF910A},
        FaultCase{"StalledBlock",
                  [](EmulatedUsbDevice& device) {
                      // Stalls only the control request whose fields match these values with
                      // wValue 4. The stall must surface as kIOUSBPipeStalled.
                      ControlFault fault;
                      fault.when.bmRequestType = 0x21;
                      fault.when.bRequest = 0x01;
                      fault.when.wValue = 4;
                      fault.kind = ControlFault::Kind::Stall;
                      ASSERT_TRUE(armEmulatedFault(device, fault));
                  },
                  DfuProcState_Failed, Pellix::IOReturn::kIOUSBPipeStalled},
        FaultCase{"DisconnectAtABlock",
                  Behaviour([](EmulatedDfuBehaviour& b) { b.disconnectAtBlock = 1; }),
                  DfuProcState_Failed, Pellix::IOReturn::kIOReturnNoDevice},
        FaultCase{"NeverComesBack", Behaviour([](EmulatedDfuBehaviour& b) { b.comesBack = false; }),
                  DfuProcState_Failed, Pellix::TSTATUS_TIMEOUT},
        FaultCase{"ComesBackInTheWrongMode",
                  Behaviour([](EmulatedDfuBehaviour& b) { b.comesBackInWrongMode = true; }),
                  DfuProcState_Failed, Pellix::TSTATUS_TIMEOUT}),
    [](const auto& info) { return info.param.name; });

// How many control transfers one download of 1 MiB costs, from application mode back to
// application mode: per block a DFU_DNLOAD and the status polls the device asks for, and a
// small fixed cost around them.
TEST_F(DfuEmulatedDevicesTest, ControlTransfersOfOneMebibyteDownload) {
    Plug("VexaDelta2");
    const size_t size = 1024 * 1024;
    Load(makeFirmwareImage(vid_, pid_, {4, 0, 0}, size));
    // The counters are reset after plugging, enumerating and loading, so only the download's own
    // traffic is counted.
    bus_->resetCounters();
    ASSERT_EQ(DFU_StartDownload(0, 0, DFU_PROC_FLAG_WAIT_FOR_APP), Pellix::TSTATUS_SUCCESS);
    ASSERT_EQ(WaitForEnd().state, DfuProcState_Finished);
    const auto counters = bus_->counters();

    // 1 MiB in 4096-byte blocks is 256 blocks, so the cap is 3 × 256 + 20 = 788 control transfers.
    const uint64_t blocks = size / 4096;
    // DFU_DNLOAD, dfuDNBUSY, dfuDNLOAD_IDLE for each block.
    const uint64_t perBlock = 3;
    // The count is printed, and recorded as a property in gtest's result output, whether or not
    // the bound holds.
    std::cout << "1 MiB download: " << counters.controlTransfers << " control transfers ("
              << counters.descriptorRequests << " descriptor requests), " << counters.opens
              << " opens\n";
    ::testing::Test::RecordProperty("controlTransfers", std::to_string(counters.controlTransfers));
    EXPECT_LE(counters.controlTransfers, perBlock * blocks + 20);
}

} // namespace
