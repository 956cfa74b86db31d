// The boot loader of the family's emulated devices as a DFU host meets it: its identity in
// DFU mode, the DFU 1.1 state machine, download, manifestation, read-back and revert, the
// restarts that end them, and the behaviours a test can give a device.
#include "transport/usb/emulation/EmulatedVexaDevice.h"
#include "transport/usb/emulation/FirmwareImageHeader.h"

#include "support/Clock.h"
#include "transport/usb/HostDescriptorView.h"
#include "transport/usb/SmallVexaCatalogues.h"

#include <VexaAPI/EmulatedVexaDevices.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace ORV::Emulation {
namespace {

using namespace std::chrono_literals;
using Restart = EmulatedRestartingDevice::Restart;
namespace S = DfuState;

// Requests on the boot loader's interface.
SetupPacket dnload(uint16_t block, uint16_t length) {
    // Class OUT request to interface 0: bRequest 1 is DFU_DNLOAD, wValue is the block number and
    // wLength the block size.
    return {0x21, 0x01, block, 0, length};
}
// Class IN request: bRequest 2 is DFU_UPLOAD, reading up to wLength bytes of the selected image.
SetupPacket upload(uint16_t length) {
    return {0xA1, 0x02, 0, 0, length};
}
// DFU_GETSTATUS answers six bytes, and DFU_GETSTATE answers one; CLRSTATUS and ABORT carry no
// data.
const SetupPacket kGetStatus{0xA1, 0x03, 0, 0, 6};
const SetupPacket kClrStatus{0x21, 0x04, 0, 0, 0};
const SetupPacket kGetState{0xA1, 0x05, 0, 0, 1};
const SetupPacket kAbort{0x21, 0x06, 0, 0, 0};
// DFU_DETACH, whose wValue is the detach timeout in milliseconds.
const SetupPacket kDetach{0x21, 0x00, 1000, 0, 0};
// Vendor requests outside the DFU numbers, used here for revert, restarts into either mode and
// image selection.
const SetupPacket kRevert{0x21, 0xF1, 0, 0, 0};
const SetupPacket kRestartIntoDfu{0x21, 0xF2, 0, 0, 0};
const SetupPacket kRestartIntoApplication{0x21, 0xF3, 0, 0, 0};
SetupPacket selectImage(uint16_t number) {
    return {0x21, 0xF4, number, 0, 0};
}

// The 0xFF defaults mark an answer that was not a valid status, such as from a device that has
// left the bus.
struct Status {
    uint8_t status = 0xFF;
    uint32_t pollTimeout = 0;
    uint8_t state = 0xFF;
};

Status statusOf(const ControlReply& reply) {
    if (reply.outcome != ControlOutcome::Ack || reply.data.size() != 6) {
        return {};
    }
    const auto& d = reply.data;
    // GETSTATUS layout: bStatus, a 24-bit little-endian bwPollTimeout, bState, then iString; bytes
    // 0A 00 00 give 10 ms.
    return {d[0], uint32_t(d[1] | d[2] << 8 | d[3] << 16), d[4]};
}

class EmulatedDfuModeTest : public ::testing::Test {
protected:
    // With the manual clock, poll timeouts and restart delays pass only when a test sleeps on it,
    // so no test waits in real time.
    void SetUp() override { Support::installProcessClock(clock); }
    void TearDown() override { Support::installProcessClock(nullptr); }

    // An OUT request carries wLength bytes of `data` (zero-filled).
    static ControlReply send(EmulatedVexaDevice& dev, const SetupPacket& setup,
                             std::vector<uint8_t> data = {}) {
        // An OUT request is padded or cut to exactly wLength bytes; an IN request keeps the data
        // it was given.
        if (!setup.isIn()) {
            data.resize(setup.wLength);
        }
        return dev.control(setup, data);
    }
    static Status status(EmulatedVexaDevice& dev) { return statusOf(send(dev, kGetStatus)); }

    // A second-generation device in DFU mode whose restarts are recorded.
    std::shared_ptr<EmulatedVexaDevice>
    dfuDevice(VexaDeviceProfile profile = Testing::secondGenerationProfile()) {
        auto dev = std::make_shared<EmulatedVexaDevice>(std::move(profile), DeviceMode::Dfu);
        // Restarts are recorded here instead of going to a bus, so a test can inspect each
        // requested departure and return delay.
        dev->setRestartHandler([this](const Restart& r) { restarts.push_back(r); });
        return dev;
    }

    // What a DFU 1.1 host does for a download: every block followed by status requests until
    // the block is written, waiting out each poll timeout on the clock; then the zero-length
    // request and the manifestation polls. Records the state of every status answer and
    // stops at the first request that fails or the first answer it does not expect.
    struct HostRun {
        std::vector<uint8_t> states;
        Status last;
        std::optional<ControlOutcome> failed;
        // Answers in dfuDNBUSY or dfuMANIFEST are the ones after which the host sleeps out the
        // poll timeout, so this count times the timeout gives the sleep total.
        unsigned busyAnswers() const {
            return unsigned(std::count_if(states.begin(), states.end(), [](uint8_t s) {
                return s == S::kDnBusy || s == S::kManifest;
            }));
        }
    };
    HostRun downloadAsHost(EmulatedVexaDevice& dev, const std::vector<uint8_t>& image,
                           size_t blockSize) {
        HostRun run;
        auto poll = [&](uint8_t busy) {
            // Polling is capped at 1000 answers, so a device that never leaves the busy state ends
            // the run instead of hanging it.
            for (int i = 0; i < 1000; ++i) {
                const ControlReply reply = send(dev, kGetStatus);
                if (reply.outcome != ControlOutcome::Ack) {
                    run.failed = reply.outcome;
                    return false;
                }
                run.last = statusOf(reply);
                run.states.push_back(run.last.state);
                // A restarting device stops the polling even if it still reports the busy state,
                // because it is about to leave.
                if (run.last.state != busy || dev.restarting()) {
                    return true;
                }
                // Sleeping on the manual clock moves it forward by exactly the poll timeout the
                // device asked for.
                clock->sleepFor(std::chrono::milliseconds(run.last.pollTimeout));
            }
            return false;
        };
        uint16_t block = 0;
        // Blocks are numbered from 0 and the last one may be short: 10000 bytes in 4096-byte
        // blocks are blocks 0, 1 and 2 of 4096, 4096 and 1808 bytes.
        for (size_t at = 0; at < image.size(); at += blockSize, ++block) {
            const size_t n = std::min(blockSize, image.size() - at);
            const ControlReply reply =
                send(dev, dnload(block, uint16_t(n)),
                     std::vector<uint8_t>(image.begin() + at, image.begin() + at + n));
            if (reply.outcome != ControlOutcome::Ack) {
                run.failed = reply.outcome;
                return run;
            }
            // Each block must end in dfuDNLOAD_IDLE; an error state or a failed poll ends the run
            // with what was recorded so far.
            if (!poll(S::kDnBusy) || run.last.state != S::kDnloadIdle) {
                return run;
            }
        }
        // The zero-length request with the next block number ends the download and starts
        // manifestation.
        const ControlReply end = send(dev, dnload(block, 0));
        if (end.outcome != ControlOutcome::Ack) {
            run.failed = end.outcome;
            return run;
        }
        poll(S::kManifest);
        return run;
    }

    // Reads the selected image back in blocks until a short one.
    static std::vector<uint8_t> uploadAsHost(EmulatedVexaDevice& dev, uint16_t blockSize) {
        std::vector<uint8_t> image;
        // A block shorter than asked ends the image; an image that is an exact multiple of the
        // block size ends with an empty block, since 0 is also short.
        for (int i = 0; i < 10000; ++i) {
            const ControlReply reply = send(dev, upload(blockSize));
            if (reply.outcome != ControlOutcome::Ack) {
                ADD_FAILURE() << "upload stalled at block " << i;
                break;
            }
            image.insert(image.end(), reply.data.begin(), reply.data.end());
            if (reply.data.size() < blockSize) {
                break;
            }
        }
        return image;
    }

    static OrvaneDeviceVersionTriple applicationVersion(const EmulatedVexaDevice& dev) {
        // The optionals are read without checking, so the profile must report all three firmware
        // fields.
        return {uint16_t(*dev.fieldUnsigned("/version/fw/major")),
                uint16_t(*dev.fieldUnsigned("/version/fw/minor")),
                uint16_t(*dev.fieldUnsigned("/version/fw/patch"))};
    }

    std::shared_ptr<Support::ManualClock> clock = std::make_shared<Support::ManualClock>();
    std::vector<Restart> restarts;
};

// Made in DFU mode through the public factory: the DFU-mode product ID of its model set, the
// serial number of its application, one DFU interface (class 0xFE/1, protocol 2) at 0 with
// the functional descriptor of its generation.
TEST_F(EmulatedDfuModeTest, DfuModeIdentityFollowsTheModel) {
    struct Case {
        const char* model;
        VexaModelSlot slot;
        uint8_t attributes;
        uint16_t transferSize;
    };
    // The attribute bytes follow the DFU bmAttributes bits: 0x0F can download, upload, is
    // manifestation tolerant and will detach; 0x0B is the same without tolerance.
    const Case cases[] = {
        {"VexaDelta2", VexaModelSlot::VexaDelta2, 0x0F, 4096},
        {"VexaAlpha", VexaModelSlot::VexaAlpha, 0x0B, 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const auto app = makeEmulatedVexaDevice(c.model, std::nullopt, 0x01300000);
        const auto dfu =
            makeEmulatedVexaDevice(c.model, std::nullopt, 0x01300000, EmulatedDeviceMode::Dfu);
        EXPECT_EQ(emulatedDeviceMode(*app), EmulatedDeviceMode::Application);
        EXPECT_EQ(emulatedDeviceMode(*dfu), EmulatedDeviceMode::Dfu);

        const auto d = dfu->deviceDescriptor();
        ASSERT_EQ(d.size(), 18u);
        // In the device descriptor bytes 10–11 are idProduct, 12–13 bcdDevice and 16
        // iSerialNumber, so the DFU mode keeps the version and serial of the application.
        EXPECT_EQ(d[10] | d[11] << 8, vexaDfuModeSet(c.slot).pairs.front().second);
        EXPECT_EQ(d[12] | d[13] << 8,
                  app->deviceDescriptor()[12] | app->deviceDescriptor()[13] << 8);
        EXPECT_EQ(dfu->stringDescriptor(d[16], 0x0409),
                  app->stringDescriptor(app->deviceDescriptor()[16], 0x0409));
        EXPECT_EQ(dfu->locationId(), app->locationId());

        const auto config = dfu->configurationDescriptor();
        const auto view = Testing::HostDescriptorView::parse(config);
        EXPECT_TRUE(view.walkEndedExactly);
        EXPECT_EQ(config[4], 1);                  // bNumInterfaces
        EXPECT_EQ(view.interfaceDescriptors, 1u); // one alternate setting
        EXPECT_EQ(view.dfuInterface, 0);
        // The interface descriptor follows the 9-byte configuration descriptor, and its byte 7 is
        // bInterfaceProtocol, 2 in DFU mode.
        EXPECT_EQ(config[9 + 7], 0x02); // DFU mode protocol
        ASSERT_TRUE(view.dfuFunctional.has_value());
        const auto& f = *view.dfuFunctional;
        // Functional descriptor: bmAttributes at 2, wDetachTimeOut at 3–4, wTransferSize at 5–6
        // and bcdDFUVersion at 7–8, where 0x0110 is DFU 1.1.
        EXPECT_EQ(f[2], c.attributes);
        EXPECT_EQ(f[3] | f[4] << 8, 1000);
        EXPECT_EQ(f[5] | f[6] << 8, c.transferSize);
        EXPECT_EQ(f[7] | f[8] << 8, 0x0110);
        // The run-time interface announces the same functional descriptor.
        EXPECT_EQ(Testing::HostDescriptorView::parse(app->configurationDescriptor()).dfuFunctional,
                  view.dfuFunctional);
    }
}

// DFU 1.1 transitions from every state the host can put the device in: what is valid moves
// on, everything else is stalled and leaves the device in dfuERROR with errSTALLEDPKT.
TEST_F(EmulatedDfuModeTest, StateMachineTransitions) {
    enum class Start {
        Idle,
        DnloadSync,
        DnBusy,
        DnloadIdle,
        ManifestSync,
        Manifest,
        WaitReset,
        UploadIdle,
        Error
    };
    // Each start state is reached by replaying a host's requests on a fresh device;
    // dfuMANIFEST_WAIT_RESET is reachable only when the device is neither tolerant nor detaches by
    // itself.
    const auto reach = [&](EmulatedVexaDevice& dev, Start start) {
        if (start == Start::WaitReset) {
            EmulatedDfuBehaviour b;
            b.manifestationTolerant = false;
            b.willDetach = false;
            dev.setDfuBehaviour(b);
        }
        switch (start) {
        case Start::Idle:
            return;
        case Start::UploadIdle:
            // A full 64-byte block leaves the device in dfuUPLOAD_IDLE, because only a short block
            // ends an upload.
            send(dev, upload(64));
            return;
        case Start::Error:
            // CLRSTATUS is invalid in dfuIDLE, so it stalls and leaves the device in dfuERROR.
            send(dev, kClrStatus);
            return;
        default:
            break;
        }
        send(dev, dnload(0, 64));
        if (start == Start::DnloadSync) {
            return;
        }
        status(dev); // dfuDNBUSY
        if (start == Start::DnBusy) {
            return;
        }
        // The default poll timeout is 10 ms; the status after it is the first one the device
        // accepts.
        clock->sleepFor(10ms);
        status(dev); // dfuDNLOAD_IDLE
        if (start == Start::DnloadIdle) {
            return;
        }
        send(dev, dnload(1, 0));
        if (start == Start::ManifestSync) {
            return;
        }
        status(dev); // dfuMANIFEST (tolerant) or dfuMANIFEST_WAIT_RESET
    };

    constexpr auto Ack = ControlOutcome::Ack;
    constexpr auto Stall = ControlOutcome::Stall;
    struct Case {
        const char* what;
        Start start;
        SetupPacket request;
        ControlOutcome outcome;
        uint8_t stateAfter;
        // When set, the test sleeps out the poll timeout before sending the request, so the
        // request arrives in time instead of too early.
        bool waitPollTimeout = false;
    };
    const Case cases[] = {
        {"idle: status", Start::Idle, kGetStatus, Ack, S::kIdle},
        {"idle: state", Start::Idle, kGetState, Ack, S::kIdle},
        {"idle: first block", Start::Idle, dnload(0, 64), Ack, S::kDnloadSync},
        {"idle: empty download", Start::Idle, dnload(0, 0), Stall, S::kError},
        {"idle: block above wTransferSize", Start::Idle, dnload(0, 4097), Stall, S::kError},
        {"idle: upload", Start::Idle, upload(4096), Ack, S::kUploadIdle},
        {"idle: upload above wTransferSize", Start::Idle, upload(8192), Stall, S::kError},
        {"idle: abort", Start::Idle, kAbort, Ack, S::kIdle},
        {"idle: clear status", Start::Idle, kClrStatus, Stall, S::kError},
        {"idle: select factory image", Start::Idle, selectImage(1), Ack, S::kIdle},
        {"idle: select unknown image", Start::Idle, selectImage(2), Stall, S::kError},
        {"idle: revert", Start::Idle, kRevert, Ack, S::kIdle},
        {"idle: unknown request", Start::Idle, {0x21, 0x07, 0, 0, 0}, Stall, S::kError},
        {"idle: status as OUT", Start::Idle, {0x21, 0x03, 0, 0, 0}, Stall, S::kError},
        {"idle: download as IN", Start::Idle, {0xA1, 0x01, 0, 0, 64}, Stall, S::kError},
        {"sync: status", Start::DnloadSync, kGetStatus, Ack, S::kDnBusy},
        {"sync: state", Start::DnloadSync, kGetState, Ack, S::kDnloadSync},
        {"sync: next block", Start::DnloadSync, dnload(1, 64), Stall, S::kError},
        {"sync: upload", Start::DnloadSync, upload(64), Stall, S::kError},
        {"sync: abort", Start::DnloadSync, kAbort, Ack, S::kIdle},
        {"busy: status too early", Start::DnBusy, kGetStatus, Stall, S::kError},
        {"busy: abort too early", Start::DnBusy, kAbort, Stall, S::kError},
        {"busy: status in time", Start::DnBusy, kGetStatus, Ack, S::kDnloadIdle, true},
        {"busy: state in time", Start::DnBusy, kGetState, Ack, S::kDnloadSync, true},
        {"download idle: next block", Start::DnloadIdle, dnload(1, 64), Ack, S::kDnloadSync},
        {"download idle: end", Start::DnloadIdle, dnload(1, 0), Ack, S::kManifestSync},
        {"download idle: status", Start::DnloadIdle, kGetStatus, Ack, S::kDnloadIdle},
        {"download idle: upload", Start::DnloadIdle, upload(64), Stall, S::kError},
        {"download idle: abort", Start::DnloadIdle, kAbort, Ack, S::kIdle},
        {"download idle: clear status", Start::DnloadIdle, kClrStatus, Stall, S::kError},
        {"download idle: revert", Start::DnloadIdle, kRevert, Stall, S::kError},
        {"manifest sync: status", Start::ManifestSync, kGetStatus, Ack, S::kManifest},
        {"manifest sync: download", Start::ManifestSync, dnload(2, 64), Stall, S::kError},
        {"manifest sync: abort", Start::ManifestSync, kAbort, Ack, S::kIdle},
        {"manifest: status too early", Start::Manifest, kGetStatus, Ack, S::kManifest},
        {"manifest: download too early", Start::Manifest, dnload(2, 64), Stall, S::kError},
        {"manifest: status in time", Start::Manifest, kGetStatus, Ack, S::kIdle, true},
        {"wait reset: status", Start::WaitReset, kGetStatus, Ack, S::kManifestWaitReset},
        {"wait reset: download", Start::WaitReset, dnload(0, 64), Stall, S::kError},
        {"upload idle: next block", Start::UploadIdle, upload(64), Ack, S::kUploadIdle},
        {"upload idle: download", Start::UploadIdle, dnload(0, 64), Stall, S::kError},
        {"upload idle: abort", Start::UploadIdle, kAbort, Ack, S::kIdle},
        {"error: status", Start::Error, kGetStatus, Ack, S::kError},
        {"error: state", Start::Error, kGetState, Ack, S::kError},
        {"error: clear status", Start::Error, kClrStatus, Ack, S::kIdle},
        {"error: abort", Start::Error, kAbort, Stall, S::kError},
        {"error: download", Start::Error, dnload(0, 64), Stall, S::kError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = dfuDevice();
        reach(*dev, c.start);
        if (c.waitPollTimeout) {
            clock->sleepFor(10ms);
        }
        // The state is checked right after the request, before the GETSTATUS below, which can
        // itself move the state on.
        const ControlReply reply = send(*dev, c.request);
        EXPECT_EQ(reply.outcome, c.outcome);
        EXPECT_EQ(dev->dfuState(), c.stateAfter);
        // A GETSTATE answer is the single state byte and must agree with the state the device is
        // in.
        if (c.request.bRequest == kGetState.bRequest && reply.outcome == Ack) {
            EXPECT_EQ(reply.data, std::vector<uint8_t>{c.stateAfter});
        }
        // dfuERROR must carry errSTALLEDPKT for every stalled case, and a return to dfuIDLE must
        // report OK.
        const Status after = status(*dev);
        if (c.stateAfter == S::kError) {
            EXPECT_EQ(after.state, S::kError);
            EXPECT_EQ(after.status, DfuStatus::kErrStalledPacket);
        } else if (c.stateAfter == S::kIdle) {
            EXPECT_EQ(after.status, DfuStatus::kOk);
        }
        // None of these transitions may start a restart.
        EXPECT_FALSE(dev->restarting());
    }
}

// A whole download as a host drives it. The tolerant second generation ends in dfuIDLE and
// runs the new firmware after the restart into the application; the first generation is not
// tolerant and restarts by itself once it has answered dfuMANIFEST.
TEST_F(EmulatedDfuModeTest, DownloadManifestationAndRestartInstallTheImage) {
    struct Case {
        const char* what;
        VexaDeviceProfile profile;
        size_t blockSize;
        std::vector<uint8_t> statesAfterLastBlock;
        bool restartsByItself;
    };
    // The tolerant device is polled on to dfuIDLE; the first generation stops at dfuMANIFEST
    // because the host poll ends once the device is restarting.
    const Case cases[] = {
        {"tolerant",
         Testing::secondGenerationProfile(),
         4096,
         {S::kDnBusy, S::kDnloadIdle, S::kManifest, S::kIdle},
         false},
        {"not tolerant, will detach",
         Testing::firstGenerationProfile(AudioClass::Uac2),
         1024,
         {S::kDnBusy, S::kDnloadIdle, S::kManifest},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restarts.clear();
        auto dev = dfuDevice(c.profile);
        const auto before = applicationVersion(*dev);
        const auto image =
            makeFirmwareImage(c.profile.vendorId, c.profile.productId, {2, 5, 9}, 10'000, 7);
        const auto slept = clock->slept();
        const HostRun run = downloadAsHost(*dev, image, c.blockSize);
        ASSERT_FALSE(run.failed.has_value());
        // Blocks rounded up: 10000 bytes make 3 blocks of 4096 or 10 blocks of 1024.
        const size_t blocks = (image.size() + c.blockSize - 1) / c.blockSize;
        ASSERT_GE(run.states.size(), c.statesAfterLastBlock.size());
        EXPECT_EQ(
            std::vector<uint8_t>(run.states.end() - std::ptrdiff_t(c.statesAfterLastBlock.size()),
                                 run.states.end()),
            c.statesAfterLastBlock);
        // Each block gives one dfuDNBUSY answer and manifestation one dfuMANIFEST answer.
        EXPECT_EQ(run.busyAnswers(), blocks + 1); // one per block, one for manifestation
        EXPECT_GE(clock->slept() - slept, 10ms * blocks);

        EXPECT_EQ(dev->lastDownloadedImage(), image);
        EXPECT_EQ(emulatedDownloadedImage(*dev), image);
        EXPECT_EQ(dev->installedFirmwareVersion(), (OrvaneDeviceVersionTriple{2, 5, 9}));
        // The image is installed but the application keeps reporting the old version until the
        // device restarts.
        EXPECT_EQ(applicationVersion(*dev), before); // not running yet

        if (!c.restartsByItself) {
            EXPECT_EQ(dev->dfuState(), S::kIdle);
            EXPECT_EQ(uploadAsHost(*dev, uint16_t(c.blockSize)), image);
            EXPECT_TRUE(restarts.empty());
            // The tolerant device restarts only when the host asks it to, which is what records
            // the single restart checked below.
            EXPECT_EQ(send(*dev, kRestartIntoApplication).outcome, ControlOutcome::Ack);
        }
        ASSERT_EQ(restarts.size(), 1u);
        EXPECT_EQ(restarts[0].comeBackAfter, 500ms);
        // The mode is already the application's from the moment the restart is recorded, before
        // the device re-enumerates.
        EXPECT_EQ(dev->mode(), DeviceMode::Application);
        if (c.restartsByItself) {
            // Still there for a host that reads its status once more, then gone.
            EXPECT_EQ(restarts[0].leaveAfter, 2s);
            EXPECT_EQ(status(*dev).state, S::kManifestWaitReset);
            EXPECT_EQ(send(*dev, kRestartIntoApplication).outcome, ControlOutcome::Ack);
            // A restart request while the device is already leaving acks without recording a
            // second restart.
            EXPECT_EQ(restarts.size(), 1u); // leaving already
            clock->sleepFor(2s);
            // Once the 2 s leave delay has passed, every request is answered as disconnected.
            EXPECT_EQ(send(*dev, kGetStatus).outcome, ControlOutcome::Disconnected);
        } else {
            EXPECT_EQ(restarts[0].leaveAfter, 0s);
        }
        // Re-enumerating stands for the device coming back on the bus and starting the application
        // with the installed image.
        dev->reenumerate();
        EXPECT_EQ(applicationVersion(*dev), (OrvaneDeviceVersionTriple{2, 5, 9}));
        const auto d = dev->deviceDescriptor();
        // bcdDevice holds the firmware version as digits: 2.5.9 becomes 0x0259.
        EXPECT_EQ(d[12] | d[13] << 8, 0x0259); // bcdDevice shows the new firmware
        EXPECT_EQ(d[10] | d[11] << 8, c.profile.productId);
    }
}

// Image 0 is the installed firmware, image 1 the factory image; a revert installs the
// factory image, which the application reports after its next start.
TEST_F(EmulatedDfuModeTest, ReadBackSelectsImagesAndRevertInstallsTheFactoryImage) {
    auto profile = Testing::secondGenerationProfile();
    // A factory version that differs from the installed one lets the two images be told apart by
    // their headers.
    profile.factoryFirmwareVersion = {1, 0, 2};
    auto dev = dfuDevice(profile);
    const auto installed = uploadAsHost(*dev, 4096);
    EXPECT_EQ(installed.size(), profile.firmwareImageSize);
    const auto header = findImageHeader(installed);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(headerFirmwareVersion(*header), profile.firmwareVersion);
    // The last block of the upload was shorter than 4096 bytes, which ended the upload and
    // returned the device to dfuIDLE.
    EXPECT_EQ(dev->dfuState(), S::kIdle); // the short last block ended the upload

    EXPECT_EQ(send(*dev, selectImage(1)).outcome, ControlOutcome::Ack);
    const auto factory = uploadAsHost(*dev, 4096);
    EXPECT_NE(factory, installed);
    ASSERT_TRUE(findImageHeader(factory).has_value());
    EXPECT_EQ(headerFirmwareVersion(*findImageHeader(factory)), profile.factoryFirmwareVersion);
    // Uploading from the start again reads the image selected.
    EXPECT_EQ(uploadAsHost(*dev, 4096), factory);

    EXPECT_EQ(send(*dev, kRevert).outcome, ControlOutcome::Ack);
    EXPECT_EQ(dev->installedFirmwareImage(), factory);
    // In DFU mode a detach restarts into the application, which then reports the factory version.
    EXPECT_EQ(send(*dev, kDetach).outcome, ControlOutcome::Ack); // leave DFU mode
    ASSERT_EQ(restarts.size(), 1u);
    dev->reenumerate();
    EXPECT_EQ(dev->mode(), DeviceMode::Application);
    EXPECT_EQ(applicationVersion(*dev), profile.factoryFirmwareVersion);
    // Restarting into DFU mode selects the installed image again.
    EXPECT_EQ(send(*dev, {0x21, 0xF2, 0, VexaInterfaceLayout::kDfuRuntime, 0}).outcome,
              ControlOutcome::Ack);
    dev->reenumerate();
    // Image 0 is whatever is installed, which after the revert is the factory image.
    EXPECT_EQ(uploadAsHost(*dev, 4096), factory);
}

// A device that is neither tolerant nor detaches by itself waits in dfuMANIFEST_WAIT_RESET
// until the host tells it to leave.
TEST_F(EmulatedDfuModeTest, NonTolerantDeviceWithoutDetachWaitsForTheHost) {
    auto dev = dfuDevice(Testing::firstGenerationProfile(AudioClass::Uac1));
    EmulatedDfuBehaviour b;
    b.willDetach = false;
    dev->setDfuBehaviour(b);
    // 0x03 is download and upload only: neither manifestation tolerant nor detaching by itself.
    EXPECT_EQ(dev->dfuAttributes(), 0x03);
    // 3000 bytes in 1024-byte blocks are three blocks.
    const auto image = makeFirmwareImage(0x35F2, 0x0501, {4, 0, 0}, 3000);
    const HostRun run = downloadAsHost(*dev, image, 1024);
    ASSERT_GE(run.states.size(), 2u);
    // The manifestation poll sees dfuMANIFEST once and then settles in dfuMANIFEST_WAIT_RESET,
    // where the device stays.
    EXPECT_EQ(run.states[run.states.size() - 2], S::kManifest);
    EXPECT_EQ(run.last.state, S::kManifestWaitReset);
    EXPECT_TRUE(restarts.empty());
    EXPECT_EQ(status(*dev).state, S::kManifestWaitReset);
    EXPECT_EQ(send(*dev, kDetach).outcome, ControlOutcome::Ack);
    ASSERT_EQ(restarts.size(), 1u);
    dev->reenumerate();
    EXPECT_EQ(applicationVersion(*dev), (OrvaneDeviceVersionTriple{4, 0, 0}));
}

// Restart requests in DFU mode: into the application or the boot loader again, refused
// while the device is busy.
TEST_F(EmulatedDfuModeTest, RestartRequestsInDfuMode) {
    struct Case {
        const char* what;
        SetupPacket request;
        bool busy;
        std::optional<DeviceMode> comesBackIn;
    };
    const Case cases[] = {
        {"into the application", kRestartIntoApplication, false, DeviceMode::Application},
        {"into DFU mode", kRestartIntoDfu, false, DeviceMode::Dfu},
        {"detach", kDetach, false, DeviceMode::Application},
        {"into the application while busy", kRestartIntoApplication, true, std::nullopt},
        {"detach while busy", kDetach, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restarts.clear();
        auto dev = dfuDevice();
        if (c.busy) {
            // The download and one status answer leave the device in dfuDNBUSY, where restart
            // requests and detach are stalled and nothing is recorded.
            send(*dev, dnload(0, 64));
            status(*dev);
        }
        const ControlReply reply = send(*dev, c.request);
        EXPECT_EQ(reply.outcome, c.comesBackIn ? ControlOutcome::Ack : ControlOutcome::Stall);
        EXPECT_EQ(restarts.size(), c.comesBackIn ? 1u : 0u);
        if (c.comesBackIn) {
            dev->reenumerate();
            EXPECT_EQ(dev->mode(), *c.comesBackIn);
        }
    }
}

// Every behaviour a test can give a device, each against a host download of three blocks.
TEST_F(EmulatedDfuModeTest, BehavioursChangeWhatTheHostMeets) {
    using Step = EmulatedDfuBehaviour::Step;
    struct Case {
        const char* what;
        EmulatedDfuBehaviour behaviour;
        // States of the status answers; bStatus of the last one; whether the image is
        // installed afterwards.
        std::vector<uint8_t> states;
        uint8_t lastStatus = DfuStatus::kOk;
        bool installs = true;
    };
    const auto with = [](auto change) {
        EmulatedDfuBehaviour b;
        change(b);
        return b;
    };
    // One letter per DFU state keeps the expected status sequences short.
    constexpr uint8_t B = S::kDnBusy, I = S::kDnloadIdle, M = S::kManifest, D = S::kIdle,
                      E = S::kError;
    // The image is 3 * 4096 - 100 bytes, so three blocks, the last 3996 bytes long; by default
    // each block answers one dfuDNBUSY then dfuDNLOAD_IDLE.
    const Case cases[] = {
        {"default", {}, {B, I, B, I, B, I, M, D}},
        {"never busy", with([](auto& b) { b.busyPolls = 0; }), {I, I, I, D}},
        {"block 1 busy for three polls",
         with([](auto& b) {
             b.busyStep = Step::atBlock(1);
             b.busyPollsAtStep = 3;
         }),
         {B, I, B, B, B, I, B, I, M, D}},
        {"manifestation busy for four polls",
         with([](auto& b) {
             b.busyStep = Step::atManifestation();
             b.busyPollsAtStep = 4;
         }),
         {B, I, B, I, B, I, M, M, M, M, D}},
        {"errPROG at block 2",
         with([](auto& b) {
             b.errorStep = Step::atBlock(2);
             // bStatus 0x06 is errPROG in DFU; the failing block leaves the earlier image
             // installed.
             b.errorStatus = 0x06;
         }),
         {B, I, B, I, B, E},
         0x06,
         false},
        {"errVERIFY at manifestation",
         with([](auto& b) { b.errorStep = Step::atManifestation(); }),
         {B, I, B, I, B, I, M, E},
         0x07,
         false},
        {"poll timeout of 0x123456 ms",
         with([](auto& b) {
             // The timeout fills the 24-bit bwPollTimeout field to check its encoding; the manual
             // clock makes the five long sleeps free.
             b.pollTimeoutMs = 0x123456;
             b.busyStep = Step::atBlock(2);
             b.busyPollsAtStep = 2;
         }),
         {B, I, B, I, B, B, I, M, D}},
        {"installs a chosen version",
         with([](auto& b) {
             b.installsVersion = OrvaneDeviceVersionTriple{7, 7, 7};
         }),
         {B, I, B, I, B, I, M, D}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto dev = dfuDevice();
        dev->setDfuBehaviour(c.behaviour);
        const auto before = dev->installedFirmwareImage();
        const auto image = makeFirmwareImage(0x35F1, 0x0201, {3, 1, 4}, 3 * 4096 - 100);
        const auto slept = clock->slept();
        const HostRun run = downloadAsHost(*dev, image, 4096);
        EXPECT_EQ(run.states, c.states);
        EXPECT_FALSE(run.failed.has_value());
        EXPECT_EQ(run.last.status, c.lastStatus);
        // The host sleeps exactly once per busy answer, so the total is the timeout times the busy
        // answers: zero for "never busy".
        EXPECT_EQ(clock->slept() - slept,
                  std::chrono::milliseconds(c.behaviour.pollTimeoutMs) * run.busyAnswers());
        EXPECT_EQ(dev->installedFirmwareImage(), c.installs ? image : before);
        if (c.installs) {
            EXPECT_EQ(dev->installedFirmwareVersion(),
                      c.behaviour.installsVersion.value_or(OrvaneDeviceVersionTriple{3, 1, 4}));
        }
        // An error state ends the run; CLRSTATUS must bring the device back to dfuIDLE so the host
        // can start again.
        if (run.last.state == E) {
            // The host clears the error and can start over.
            EXPECT_EQ(send(*dev, kClrStatus).outcome, ControlOutcome::Ack);
            EXPECT_EQ(dev->dfuState(), S::kIdle);
        }
        EXPECT_TRUE(restarts.empty());
    }
}

// The device leaves the bus during a chosen block, and its boot loader comes back after the
// re-plug delay, or never.
TEST_F(EmulatedDfuModeTest, DisconnectAtABlock) {
    for (const bool comesBack : {true, false}) {
        SCOPED_TRACE(comesBack ? "comes back" : "never comes back");
        restarts.clear();
        auto dev = dfuDevice();
        EmulatedDfuBehaviour b;
        // Block 1 is the second block, so only block 0 completes before the device leaves.
        b.disconnectAtBlock = 1;
        b.comesBack = comesBack;
        b.replugDelay = 2500ms;
        dev->setDfuBehaviour(b);
        const auto before = dev->installedFirmwareImage();
        const HostRun run = downloadAsHost(*dev, std::vector<uint8_t>(3 * 4096, 0x5A), 4096);
        // The DNLOAD of block 1 itself is answered as disconnected, so the run records only block
        // 0's two states.
        EXPECT_EQ(run.failed, ControlOutcome::Disconnected);
        EXPECT_EQ(run.states, (std::vector<uint8_t>{S::kDnBusy, S::kDnloadIdle}));
        ASSERT_EQ(restarts.size(), 1u);
        EXPECT_EQ(restarts[0].comeBackAfter,
                  comesBack ? std::optional<Support::Clock::Duration>(2500ms) : std::nullopt);
        // No answer from the departed device leaves the 0xFF default of the status.
        EXPECT_EQ(status(*dev).state, 0xFF); // gone: nothing answers
        // Even when no return was scheduled, re-enumerating brings back the boot loader in dfuIDLE
        // with the image it had before the download.
        dev->reenumerate();
        EXPECT_EQ(dev->mode(), DeviceMode::Dfu);
        EXPECT_EQ(status(*dev).state, S::kIdle);
        EXPECT_EQ(dev->installedFirmwareImage(), before);
    }
}

// Restarts that come back wrong or not at all, with the delay they were given.
TEST_F(EmulatedDfuModeTest, RestartBehaviours) {
    struct Case {
        const char* what;
        bool comesBack;
        bool wrongMode;
        DeviceMode startIn;
        DeviceMode comesBackIn;
    };
    // A wrong-mode return comes back in the mode the device left; a restart that never returns
    // still switches the device to the mode it was heading for.
    const Case cases[] = {
        {"wrong mode after a detach", true, true, DeviceMode::Application, DeviceMode::Application},
        {"wrong mode after leaving DFU mode", true, true, DeviceMode::Dfu, DeviceMode::Dfu},
        {"never back", false, false, DeviceMode::Application, DeviceMode::Dfu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EmulatedVexaDevice dev(Testing::secondGenerationProfile(), c.startIn);
        std::vector<Restart> seen;
        dev.setRestartHandler([&](const Restart& r) { seen.push_back(r); });
        EmulatedDfuBehaviour b;
        b.comesBack = c.comesBack;
        b.comesBackInWrongMode = c.wrongMode;
        b.replugDelay = 1234ms;
        dev.setDfuBehaviour(b);
        // A detach goes to interface 0 in DFU mode and to the run-time interface in application
        // mode.
        const uint16_t dfuInterface =
            c.startIn == DeviceMode::Dfu ? 0 : VexaInterfaceLayout::kDfuRuntime;
        EXPECT_EQ(send(dev, {0x21, 0x00, 0, dfuInterface, 0}).outcome, ControlOutcome::Ack);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].comeBackAfter.has_value(), c.comesBack);
        if (c.comesBack) {
            EXPECT_EQ(*seen[0].comeBackAfter, 1234ms);
        }
        EXPECT_EQ(dev.mode(), c.comesBackIn);
    }
}

// Changing the functional descriptor's bits shows in both modes' descriptors and in what the
// boot loader does.
TEST_F(EmulatedDfuModeTest, FunctionalDescriptorFollowsTheBehaviour) {
    auto dev = dfuDevice();
    EmulatedDfuBehaviour b;
    b.manifestationTolerant = false;
    dev->setDfuBehaviour(b);
    // Turning tolerance off leaves download, upload and will-detach set, 0x0B.
    EXPECT_EQ(dev->dfuAttributes(), 0x0B);
    auto f = Testing::HostDescriptorView::parse(dev->configurationDescriptor()).dfuFunctional;
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)[2], 0x0B);
    const HostRun run = downloadAsHost(*dev, std::vector<uint8_t>(100, 1), 4096);
    // The poll stops at dfuMANIFEST because the device has begun its restart, which is recorded
    // once.
    EXPECT_EQ(run.last.state, S::kManifest);
    EXPECT_EQ(restarts.size(), 1u); // will detach
    b.willDetach = false;
    b.manifestationTolerant = true;
    // The public setter accepts this device and returns true; the new bits show only after the
    // device re-enumerates.
    EXPECT_TRUE(setEmulatedDfuBehaviour(*dev, b));
    dev->reenumerate();
    f = Testing::HostDescriptorView::parse(dev->configurationDescriptor()).dfuFunctional;
    ASSERT_TRUE(f.has_value());
    // Tolerant without will-detach gives download, upload and tolerance, 0x07.
    EXPECT_EQ((*f)[2], 0x07);
}

// Faults armed on single requests strike DFU requests too: a DFU_DNLOAD of one block is
// bRequest 1 with wValue = its block number. The boot loader never sees the request.
TEST_F(EmulatedDfuModeTest, ControlFaultsStrikeChosenBlocks) {
    auto dev = dfuDevice();
    // Matches any DNLOAD to an interface with wValue 2, that is, block 2, and stalls it before the
    // boot loader sees it.
    armEmulatedFault(*dev, {{0x21, 0x01, 0x0002, std::nullopt}, ControlFault::Kind::Stall});
    armEmulatedFault(*dev,
                     {{0xA1, 0x03, std::nullopt, std::nullopt}, ControlFault::Kind::Timeout, 0, 1});
    const auto image = std::vector<uint8_t>(3 * 4096, 0x11);
    HostRun run = downloadAsHost(*dev, image, 4096);
    EXPECT_EQ(run.failed, ControlOutcome::Timeout); // the second status request
    // The timed-out status never reached the boot loader, so the device is still in dfuDNBUSY from
    // block 1.
    EXPECT_EQ(dev->dfuState(), S::kDnBusy);
    clock->sleepFor(10ms);
    EXPECT_EQ(status(*dev).state, S::kDnloadIdle);
    // The whole image is passed, but sending cuts OUT data to wLength, so only its first 4096
    // bytes go.
    EXPECT_EQ(send(*dev, dnload(1, 4096), image).outcome, ControlOutcome::Ack);
    EXPECT_EQ(status(*dev).state, S::kDnBusy);
    clock->sleepFor(10ms);
    EXPECT_EQ(status(*dev).state, S::kDnloadIdle);
    EXPECT_EQ(send(*dev, dnload(2, 4096), image).outcome, ControlOutcome::Stall);
    EXPECT_EQ(dev->dfuState(), S::kDnloadIdle); // the stall came before the boot loader
    // The same request sent again is acknowledged, so the stall struck this block only once here.
    EXPECT_EQ(send(*dev, dnload(2, 4096), image).outcome, ControlOutcome::Ack);
}

// A download the flash cannot hold fails at the block that overflows it.
TEST_F(EmulatedDfuModeTest, DownloadLargerThanTheFlashFails) {
    auto dev = dfuDevice();
    EmulatedDfuBehaviour b;
    // With no busy polls the host never waits, so filling the whole flash takes no time on the
    // clock.
    b.busyPolls = 0;
    dev->setDfuBehaviour(b);
    const HostRun run =
        downloadAsHost(*dev, std::vector<uint8_t>(DfuBootloader::kFlashCapacity + 1, 0), 4096);
    EXPECT_EQ(run.last.state, S::kError);
    EXPECT_EQ(run.last.status, DfuStatus::kErrAddress);
    // One dfuDNLOAD_IDLE for each block that fits, plus the dfuERROR answer of the block that runs
    // past the capacity.
    EXPECT_EQ(run.states.size(), DfuBootloader::kFlashCapacity / 4096 + 1);
}

// The header search the boot loader uses to learn the version of an image.
TEST(FirmwareImageHeader, OnlyIntactHeadersCount) {
    const auto good = makeFirmwareImage(0x35F1, 0x0201, {1, 2, 3}, 200);
    ASSERT_TRUE(findImageHeader(good).has_value());
    EXPECT_EQ(headerFirmwareVersion(*findImageHeader(good)), (OrvaneDeviceVersionTriple{1, 2, 3}));

    auto corrupt = good;
    // Flipping one byte inside the area the checksum covers must make the header unrecognised.
    corrupt[100] ^= 0xFF; // covered by the checksum
    EXPECT_FALSE(findImageHeader(corrupt).has_value());
    // A marker with no room for the header's first 8 bytes is skipped.
    std::vector<uint8_t> early(good.begin() + 4, good.end());
    EXPECT_FALSE(findImageHeader(early).has_value());
    // An empty buffer has no header.
    EXPECT_FALSE(findImageHeader({}).has_value());
}

} // namespace
} // namespace ORV::Emulation
