/*
 * Drives the DFU engine, DfuDevice, against a ScriptedDfuDevice plugged into an emulated bus, with
 * time kept by a manual clock so that every wait is counted and none is real. The fixture installs
 * the clock and the bus, and PlugAndOpen enumerates the device's DFU interface and opens the
 * engine on it. The tests then check four things: the setup packet of each request, how the engine
 * brings the device to dfuIDLE, how download and upload blocks are cut and polled, and how
 * attributes, closed state and device properties are handled. The fixture's destructor closes the
 * engine before it removes the bus and the clock.
 */
#include "firmware/dfu/DfuDevice.h"
#include "firmware/dfu/ScriptedDfuDevice.h"
#include "support/Clock.h"
#include "support/IOReturnCodes.h"
#include "transport/usb/DfuInterfaceEnumerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace Pellix;
using namespace DfuTest;
using namespace std::chrono_literals;
using ORV::Support::ManualClock;

namespace {

// Adding i >> 8 stops the bytes repeating every 256: byte 0 is 0 and byte 256 is 1. A block sent
// at the wrong offset therefore shows up in the downloaded bytes.
std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
    }
    return bytes;
}

DfuImage Image(size_t size) {
    DfuImage image;
    image.LoadFromBuffer(Pattern(size));
    return image;
}

// One scripted device on an emulated bus, time on a manual clock, and the engine opened on
// the device's DFU interface.
class DfuDeviceFixture {
protected:
    DfuDeviceFixture() {
        // The clock goes in before the bus, so everything created on the bus already sleeps on the
        // manual clock.
        ORV::Support::installProcessClock(clock_);
        bus_ = EmulatedBus::install();
    }
    ~DfuDeviceFixture() {
        // The engine is closed while the bus still exists, then the bus is removed, then the
        // process clock is cleared.
        dfu_.Close();
        EmulatedBus::uninstall();
        ORV::Support::installProcessClock(nullptr);
    }

    // The filter matches the vendor with any product, and the engine opens the first DFU interface
    // found. clearRequests drops the enumeration and open traffic, so each test sees only its own
    // requests. Loops that call this again must first Close and unplug.
    std::shared_ptr<ScriptedDfuDevice> PlugAndOpen(DfuDeviceOptions options = {}) {
        device_ = std::make_shared<ScriptedDfuDevice>(options);
        device_->plugInto(bus_);
        TbUsbVidPidList filter;
        filter.AddVidPid(options.vid, TbUsbVidPid::kAnyProduct);
        EXPECT_EQ(enumerator_.EnumerateDfuInterfaces(filter), TSTATUS_SUCCESS);
        EXPECT_EQ(dfu_.Open(enumerator_, 0), TSTATUS_SUCCESS);
        device_->clearRequests();
        return device_;
    }

    // Just the bRequest codes, in order, standard requests included.
    std::vector<uint8_t> Requests() const {
        std::vector<uint8_t> codes;
        for (const auto& r : device_->requests()) {
            codes.push_back(r.setup.bRequest);
        }
        return codes;
    }

    // The total the engine asked to sleep; with the manual clock no real time passes.
    uint32_t SleptMs() const {
        return static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_->slept()).count());
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<EmulatedBus> bus_;
    std::shared_ptr<ScriptedDfuDevice> device_;
    DfuInterfaceEnumerator enumerator_;
    DfuDevice dfu_;
};

class DfuDeviceTest : public DfuDeviceFixture, public ::testing::Test {};

// --- The wire bytes of every request ---

struct WireCase {
    std::string name;
    std::function<TSTATUS(DfuDevice&)> call;
    std::vector<SetupPacket> expected; // every request that reaches the device, in order
};

void PrintTo(const WireCase& c, std::ostream* os) {
    *os << c.name;
}

class DfuRequestWire : public DfuDeviceFixture, public ::testing::TestWithParam<WireCase> {};

// Not zero, so a request that forgot the interface would show wIndex 0.
constexpr uint8_t kIf = 2; // the DFU interface's number in this fixture

// Each call must reach the device as exactly the listed setup packets: bmRequestType 0x21 is
// class, interface, host to device; 0xA1 is the same device to host.
TEST_P(DfuRequestWire, SetupPacketAddressesTheDfuInterface) {
    DfuDeviceOptions options;
    options.dfuInterface = kIf;
    PlugAndOpen(options);
    const auto& c = GetParam();
    EXPECT_EQ(c.call(dfu_), TSTATUS_SUCCESS);
    auto requests = device_->requests();
    ASSERT_EQ(requests.size(), c.expected.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& got = requests[i].setup;
        const auto& want = c.expected[i];
        EXPECT_EQ(got.bmRequestType, want.bmRequestType) << i;
        EXPECT_EQ(got.bRequest, want.bRequest) << i;
        EXPECT_EQ(got.wValue, want.wValue) << i;
        EXPECT_EQ(got.wIndex, want.wIndex) << i;
        EXPECT_EQ(got.wLength, want.wLength) << i;
    }
}

const std::vector<uint8_t> kBlock = Pattern(16);

INSTANTIATE_TEST_SUITE_P(
    Requests, DfuRequestWire,
    ::testing::Values(
        WireCase{
            "Detach", [](DfuDevice& d) { return d.DfuDetach(1000); }, {{0x21, 0, 1000, kIf, 0}}},
        WireCase{"Dnload",
                 [](DfuDevice& d) { return d.DfuDnload(kBlock.data(), 16, 0x1234); },
                 {{0x21, 1, 0x1234, kIf, 16}}},
        WireCase{"Upload",
                 [](DfuDevice& d) {
                     uint8_t buffer[64];
                     uint32_t received = 0;
                     // wLength is the buffer size offered, 64, and wValue carries block number 5.
                     return d.DfuUpload(buffer, sizeof buffer, 5, received);
                 },
                 {{0xA1, 2, 5, kIf, 64}}},
        WireCase{"GetStatus",
                 [](DfuDevice& d) {
                     Dfu::StatusAnswer answer;
                     return d.DfuGetStatus(answer, nullptr);
                 },
                 {{0xA1, 3, 0, kIf, 6}}},
        WireCase{
            "ClrStatus", [](DfuDevice& d) { return d.DfuClrStatus(); }, {{0x21, 4, 0, kIf, 0}}},
        WireCase{"GetState",
                 [](DfuDevice& d) {
                     uint8_t state = 0;
                     return d.DfuGetState(state);
                 },
                 {{0xA1, 5, 0, kIf, 1}}},
        WireCase{"Abort", [](DfuDevice& d) { return d.DfuAbort(); }, {{0x21, 6, 0, kIf, 0}}},
        WireCase{"SelectImage",
                 [](DfuDevice& d) { return d.SelectImage(200); },
                 {{0x21, 0xF4, 200, kIf, 0}}},
        WireCase{"RestartIntoDfu",
                 [](DfuDevice& d) { return d.RebootDevice(true); },
                 {{0x21, 0xF2, 0, kIf, 0}}},
        WireCase{"RestartIntoApplication",
                 [](DfuDevice& d) { return d.RebootDevice(false); },
                 {{0x21, 0xF3, 0, kIf, 0}}},
        WireCase{"Revert",
                 [](DfuDevice& d) { return d.ExecuteRevert(); },
                 {{0x01, 11, 0, kIf, 0}, {0x21, 0xF1, 0, kIf, 0}}}),
    [](const auto& info) { return info.param.name; });

TEST_F(DfuDeviceTest, DnloadCarriesTheBlockAndGetStatusDecodesTheAnswer) {
    PlugAndOpen();
    ASSERT_EQ(dfu_.DfuDnload(kBlock.data(), 16, 0), TSTATUS_SUCCESS);
    EXPECT_EQ(device_->requests().back().data, kBlock);

    // Block 0's status answer carries a 24-bit poll timeout. The same value must appear in the
    // decoded answer and in the optional out parameter.
    device_->scriptBlock(0, {{Dfu::kDfuDnbusy, 0x030201, Dfu::kErrWrite}});
    Dfu::StatusAnswer answer;
    uint32_t poll = 0;
    ASSERT_EQ(dfu_.DfuGetStatus(answer, &poll), TSTATUS_SUCCESS);
    EXPECT_EQ(answer.bStatus, Dfu::kErrWrite);
    EXPECT_EQ(answer.bState, Dfu::kDfuDnbusy);
    EXPECT_EQ(answer.bwPollTimeout, 0x030201u);
    EXPECT_EQ(poll, 0x030201u);
}

TEST_F(DfuDeviceTest, ShortStatusAndStateAnswersAreRejected) {
    PlugAndOpen();
    // A 5-byte GET_STATUS answer (6 are due) and an empty GET_STATE answer are both refused as too
    // short.
    device_->setOverride([](const SetupPacket& s) -> std::optional<ControlReply> {
        if (s.bRequest == Dfu::kGetStatus) {
            return ControlReply{ControlOutcome::Ack, {0, 0, 0, 0, 2}};
        }
        if (s.bRequest == Dfu::kGetState) {
            return ControlReply{ControlOutcome::Ack, {}};
        }
        return std::nullopt;
    });
    Dfu::StatusAnswer answer;
    uint8_t state = 0;
    EXPECT_EQ(dfu_.DfuGetStatus(answer, nullptr), TSTATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(dfu_.DfuGetState(state), TSTATUS_INVALID_BUFFER_SIZE);
}

// --- Bringing the device to dfuIDLE ---

struct IdleCase {
    std::string name;
    uint8_t initialState;
    TSTATUS expected;
    std::vector<uint8_t> requests;
    // The device ignores DFU_ABORT (stays where it is).
    bool abortIgnored = false;
};

void PrintTo(const IdleCase& c, std::ostream* os) {
    *os << c.name;
}

class EnsureDfuIdle : public DfuDeviceFixture, public ::testing::TestWithParam<IdleCase> {};

TEST_P(EnsureDfuIdle, FromEachState) {
    const auto& c = GetParam();
    PlugAndOpen();
    // The device starts in the case's state; the requests expected show how the engine moves from
    // there to dfuIDLE.
    device_->setState(c.initialState);
    if (c.abortIgnored) {
        // ABORT gets a bare reply instead of the scripted handling, so the device keeps its state
        // and the second GET_STATE still finds dfuDNLOAD_IDLE.
        device_->setOverride([](const SetupPacket& s) -> std::optional<ControlReply> {
            return s.bRequest == Dfu::kAbort ? std::optional(ControlReply{}) : std::nullopt;
        });
    }
    EXPECT_EQ(dfu_.EnsureDfuIDLE(), c.expected);
    EXPECT_EQ(Requests(), c.requests);
}

const std::vector<uint8_t> kOnlyState = {Dfu::kGetState};
const std::vector<uint8_t> kAbortThenState = {Dfu::kGetState, Dfu::kAbort, Dfu::kGetState};

// Sync and idle states are left with ABORT and dfuERROR with CLR_STATUS, and each is checked again
// with a second GET_STATE. Application, busy, manifestation and unknown states are refused after
// one GET_STATE, with nothing sent to change them.
INSTANTIATE_TEST_SUITE_P(
    States, EnsureDfuIdle,
    ::testing::Values(
        IdleCase{"dfuIDLE", Dfu::kDfuIdle, TSTATUS_SUCCESS, kOnlyState},
        IdleCase{"dfuDNLOAD_SYNC", Dfu::kDfuDnloadSync, TSTATUS_SUCCESS, kAbortThenState},
        IdleCase{"dfuDNLOAD_IDLE", Dfu::kDfuDnloadIdle, TSTATUS_SUCCESS, kAbortThenState},
        IdleCase{"dfuMANIFEST_SYNC", Dfu::kDfuManifestSync, TSTATUS_SUCCESS, kAbortThenState},
        IdleCase{"dfuUPLOAD_IDLE", Dfu::kDfuUploadIdle, TSTATUS_SUCCESS, kAbortThenState},
        IdleCase{"dfuERROR",
                 Dfu::kDfuError,
                 TSTATUS_SUCCESS,
                 {Dfu::kGetState, Dfu::kClrStatus, Dfu::kGetState}},
        IdleCase{"appIDLE", Dfu::kAppIdle, TSTATUS_INVALID_DEVICE_STATE, kOnlyState},
        IdleCase{"appDETACH", Dfu::kAppDetach, TSTATUS_INVALID_DEVICE_STATE, kOnlyState},
        IdleCase{"dfuDNBUSY", Dfu::kDfuDnbusy, TSTATUS_INVALID_DEVICE_STATE, kOnlyState},
        IdleCase{"dfuMANIFEST", Dfu::kDfuManifest, TSTATUS_INVALID_DEVICE_STATE, kOnlyState},
        IdleCase{"dfuMANIFEST_WAIT_RESET", Dfu::kDfuManifestWaitReset, TSTATUS_INVALID_DEVICE_STATE,
                 kOnlyState},
        IdleCase{"StateAboveTen", 11, TSTATUS_INVALID_DEVICE_STATE, kOnlyState},
        IdleCase{"AbortIgnored", Dfu::kDfuDnloadIdle, TSTATUS_INVALID_DEVICE_STATE, kAbortThenState,
                 true}),
    [](const auto& info) { return info.param.name; });

// --- Download ---

TEST_F(DfuDeviceTest, BlocksAreCutAt4096BytesWhateverTheDeviceAnnounces) {
    DfuDeviceOptions options;
    // The device offers 8192, but blocks stay at 4096: 10000 bytes go out as 4096, 4096 and 1808,
    // then a zero-length block 3 ends the download.
    options.transferSize = 8192;
    PlugAndOpen(options);
    const DfuImage image = Image(10000);
    // Reset with the image sets the total that GetProgress reports.
    dfu_.Reset(&image);

    ASSERT_EQ(dfu_.ExecuteDownload(image, 0), TSTATUS_SUCCESS);

    std::vector<std::pair<uint16_t, uint16_t>> blocks; // wValue, wLength
    for (const auto& r : device_->classRequests(Dfu::kDnload)) {
        blocks.emplace_back(r.setup.wValue, r.setup.wLength);
    }
    const std::vector<std::pair<uint16_t, uint16_t>> expected = {
        {0, 4096}, {1, 4096}, {2, 1808}, {3, 0}};
    EXPECT_EQ(blocks, expected);
    EXPECT_EQ(device_->downloaded(), Pattern(10000));
    uint32_t done = 0;
    uint32_t total = 0;
    dfu_.GetProgress(done, total);
    EXPECT_EQ(done, 10000u);
    EXPECT_EQ(total, 10000u);
    // Status answers carry no poll timeout here, so only the settle time is slept.
    EXPECT_EQ(SleptMs(), 1000u) << "the settle time only";
}

TEST_F(DfuDeviceTest, AnEmptyImageGoesStraightToManifestation) {
    PlugAndOpen();
    // An empty image sends only the zero-length DNLOAD, numbered block 0.
    ASSERT_EQ(dfu_.ExecuteDownload(DfuImage{}, 0), TSTATUS_SUCCESS);
    auto dnloads = device_->classRequests(Dfu::kDnload);
    ASSERT_EQ(dnloads.size(), 1u);
    EXPECT_EQ(dnloads[0].setup.wValue, 0);
    EXPECT_EQ(dnloads[0].setup.wLength, 0);
}

struct DownloadCase {
    std::string name;
    std::vector<Answer> blockAnswers;
    std::vector<Answer> manifestAnswers;
    TSTATUS expected;
    uint32_t expectedSleptMs; // the settle time and every bwPollTimeout waited for
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class DownloadAnswers : public DfuDeviceFixture, public ::testing::TestWithParam<DownloadCase> {};

// The default device is manifestation tolerant, so manifestation is polled until the device
// answers dfuIDLE.
TEST_P(DownloadAnswers, EndTheDownloadAsTheDeviceSays) {
    const auto& c = GetParam();
    PlugAndOpen(); // manifestation tolerant
    device_->scriptBlock(0, c.blockAnswers);
    device_->scriptManifestation(c.manifestAnswers);
    EXPECT_EQ(dfu_.ExecuteDownload(Image(100), 0), c.expected);
    EXPECT_EQ(SleptMs(), c.expectedSleptMs);
}

std::vector<Answer> Repeat(size_t n, Answer answer) {
    return std::vector<Answer>(n, answer);
}
std::vector<Answer> Then(std::vector<Answer> first, Answer next) {
    first.push_back(next);
    return first;
}

// A busy answer asks for a 7 ms wait, a manifesting one for 3 ms. These make the sleep totals
// below: 100 busy answers give 1000 + 100 × 7 = 1700 ms.
const Answer kBusy{Dfu::kDfuDnbusy, 7};
const Answer kSync{Dfu::kDfuDnloadSync};
const Answer kManifesting{Dfu::kDfuManifest, 3};
const Answer kManifestSync{Dfu::kDfuManifestSync};
const Answer kIdle{Dfu::kDfuIdle};

// The 101st busy or manifesting answer ends in a timeout without a further wait, so the totals
// stay at 1700 and 1300. Error states yield a code that depends on the status, and any state not
// expected in manifestation fails as an invalid parameter.
INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadAnswers,
    ::testing::Values(
        DownloadCase{"DeviceAnswersAtOnce", {}, {}, TSTATUS_SUCCESS, 1000},
        DownloadCase{"SyncFirstThenIdle", {kSync}, {}, TSTATUS_SUCCESS, 1000},
        DownloadCase{"SyncTwice", {kSync, kSync}, {}, TSTATUS_INVALID_DEVICE_STATE, 1000},
        DownloadCase{"SyncAfterBusy", {kBusy, kSync}, {}, TSTATUS_INVALID_DEVICE_STATE, 1007},
        DownloadCase{"Busy100TimesIsWaitedFor", Repeat(100, kBusy), {}, TSTATUS_SUCCESS, 1700},
        DownloadCase{"Busy101TimesTimesOut", Repeat(101, kBusy), {}, TSTATUS_TIMEOUT, 1700},
        DownloadCase{"BusyWithoutPollTimeout",
                     Repeat(3, Answer{Dfu::kDfuDnbusy, 0}),
                     {},
                     TSTATUS_SUCCESS,
                     1000},
        DownloadCase{
            "ErrorVerifyInBlock", {{Dfu::kDfuError, 0, Dfu::kErrVerify}}, {}, 0xE3FF9107, 1000},
        DownloadCase{
            "UnexpectedStateInBlock", {{Dfu::kAppIdle}}, {}, TSTATUS_INVALID_DEVICE_STATE, 1000},
        DownloadCase{
            "ManifestSyncFirstThenIdle", {}, {kManifestSync, kIdle}, TSTATUS_SUCCESS, 1000},
        DownloadCase{"ManifestSyncTwice",
                     {},
                     {kManifestSync, kManifestSync},
                     TSTATUS_INVALID_DEVICE_STATE,
                     1000},
        DownloadCase{"Manifesting100TimesIsWaitedFor",
                     {},
                     Then(Repeat(100, kManifesting), kIdle),
                     TSTATUS_SUCCESS,
                     1300},
        DownloadCase{
            "Manifesting101TimesTimesOut", {}, Repeat(101, kManifesting), TSTATUS_TIMEOUT, 1300},
        DownloadCase{"ManifestWaitReset",
                     {},
                     {{Dfu::kDfuManifestWaitReset}},
                     TSTATUS_INVALID_DEVICE_STATE,
                     1000},
        DownloadCase{
            "ErrorProgInManifestation", {}, {{Dfu::kDfuError, 0, Dfu::kErrProg}}, 0xE3FF9106, 1000},
        DownloadCase{"OtherStateInManifestation",
                     {},
                     {{Dfu::kDfuDnloadIdle}},
                     TSTATUS_INVALID_PARAMETER,
                     1000}),
    [](const auto& info) { return info.param.name; });

TEST_F(DfuDeviceTest, NonTolerantDeviceEndsAtItsFirstManifestAnswer) {
    DfuDeviceOptions options;
    // Bit 0x04 (manifestation tolerant) and bit 0x08 (will detach) are both clear.
    options.attributes = 0x01; // can download; not tolerant; no will-detach
    PlugAndOpen(options);
    ASSERT_EQ(dfu_.ExecuteDownload(Image(100), 0), TSTATUS_SUCCESS);

    const auto requests = Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[requests.size() - 2], Dfu::kDnload) << "zero-length DNLOAD";
    EXPECT_EQ(requests.back(), Dfu::kGetStatus) << "one status poll and no more";
    EXPECT_TRUE(dfu_.IsOpened());
    EXPECT_FALSE(dfu_.LeftBusAfterManifestation());
    // 1010 - 1000 leaves 10 ms, the one poll timeout this device announced.
    EXPECT_EQ(SleptMs(), 1010u) << "its bwPollTimeout is waited for";
}

TEST_F(DfuDeviceTest, NonTolerantDeviceWithWillDetachIsLetGo) {
    DfuDeviceOptions options;
    // Will detach: the device leaves the bus after manifestation, so the engine lets go of it and
    // does not poll it again.
    options.attributes = 0x09; // can download, will detach; not tolerant
    PlugAndOpen(options);
    ASSERT_EQ(dfu_.ExecuteDownload(Image(100), 0), TSTATUS_SUCCESS);
    EXPECT_FALSE(dfu_.IsOpened());
    EXPECT_TRUE(dfu_.LeftBusAfterManifestation());
    EXPECT_FALSE(device_->inDfuMode()) << "it came back running its application";
}

TEST_F(DfuDeviceTest, TransferErrorsPassThroughUnchanged) {
    PlugAndOpen();
    // The second block stalls.
    device_->setOverride([](const SetupPacket& s) -> std::optional<ControlReply> {
        if (s.bRequest == Dfu::kDnload && s.wValue == 1) {
            return ControlReply{ControlOutcome::Stall, {}};
        }
        return std::nullopt;
    });
    // The device's stall code comes back as it is, not as a DFU status.
    EXPECT_EQ(dfu_.ExecuteDownload(Image(3000), 0), IOReturn::kIOUSBPipeStalled);
    uint32_t done = 0;
    uint32_t total = 0;
    dfu_.GetProgress(done, total);
    // With the default transfer size, one 1024-byte block went through before block 1 stalled.
    EXPECT_EQ(done, 1024u) << "only the block that went through counts";
}

TEST_F(DfuDeviceTest, AbortIsHonouredBetweenBlocksAndBetweenPolls) {
    PlugAndOpen();
    // An abort requested before the download starts stops it before any DNLOAD and sends DFU_ABORT
    // to the device.
    dfu_.RequestAbort();
    EXPECT_EQ(dfu_.ExecuteDownload(Image(3000), 0), TSTATUS_ABORTED);
    EXPECT_TRUE(device_->classRequests(Dfu::kDnload).empty());
    EXPECT_EQ(Requests().back(), Dfu::kAbort);

    // Reset clears the request; an abort while the device is busy stops the polling.
    dfu_.Reset(nullptr);
    device_->clearRequests();
    // Block 1 would answer busy 50 times. The override requests an abort at the first GET_STATUS
    // after the second DNLOAD, so polling stops at once.
    device_->scriptBlock(1, Repeat(50, kBusy));
    device_->setOverride([this](const SetupPacket& s) -> std::optional<ControlReply> {
        if (s.bRequest == Dfu::kGetStatus && device_->classRequests(Dfu::kDnload).size() == 2) {
            dfu_.RequestAbort();
        }
        return std::nullopt;
    });
    EXPECT_EQ(dfu_.ExecuteDownload(Image(3000), 0), TSTATUS_ABORTED);
    EXPECT_EQ(device_->classRequests(Dfu::kDnload).size(), 2u);
    EXPECT_EQ(Requests().back(), Dfu::kAbort);
    // Cleared so later traffic is not intercepted by a lambda that captures the fixture.
    device_->setOverride(nullptr);
}

TEST_F(DfuDeviceTest, ProceduresNeedTheirAttributeBitAndATransferSize) {
    struct Case {
        uint8_t attributes;
        uint16_t transferSize;
        TSTATUS download;
        TSTATUS upload;
    } cases[] = {
        {0x02, 1024, TSTATUS_NOT_SUPPORTED, TSTATUS_SUCCESS},
        {0x01, 1024, TSTATUS_SUCCESS, TSTATUS_NOT_SUPPORTED},
        // A device announcing no transfer size would make every block empty and never end.
        {0x03, 0, TSTATUS_INVALID_DESCRIPTOR, TSTATUS_INVALID_DESCRIPTOR},
    };
    for (const auto& c : cases) {
        DfuDeviceOptions options;
        // 0x04 is added to each case so manifestation tolerance plays no part; only the download
        // and upload bits and the transfer size vary.
        options.attributes = c.attributes | 0x04;
        options.transferSize = c.transferSize;
        PlugAndOpen(options);
        DfuImage uploaded;
        EXPECT_EQ(dfu_.ExecuteDownload(Image(10), 0), c.download) << int(c.attributes);
        EXPECT_EQ(dfu_.ExecuteUpload(uploaded, 0), c.upload) << int(c.attributes);
        dfu_.Close();
        bus_->unplugAll();
    }
}

// The engine was never opened, so every procedure answers TSTATUS_NOT_OPENED and nothing reaches a
// bus.
TEST_F(DfuDeviceTest, ClosedDeviceAnswersNotOpened) {
    DfuImage image = Image(10);
    EXPECT_EQ(dfu_.ExecuteDownload(image, 0), TSTATUS_NOT_OPENED);
    EXPECT_EQ(dfu_.ExecuteUpload(image, 0), TSTATUS_NOT_OPENED);
    EXPECT_EQ(dfu_.ExecuteRevert(), TSTATUS_NOT_OPENED);
    EXPECT_EQ(dfu_.RebootDevice(true), TSTATUS_NOT_OPENED);
    DfuFunctionalDescriptor descriptor;
    EXPECT_EQ(dfu_.QueryDfuFuncDesc(descriptor), TSTATUS_NOT_OPENED);
    EXPECT_FALSE(dfu_.IsDfuMode());
}

// --- Upload ---

TEST_F(DfuDeviceTest, UploadReadsBlocksUntilAShortOne) {
    // With 4096-byte blocks, 10000 bytes take 3 requests (4096, 4096, 1808), 8192 takes 3 (the
    // last returns nothing), and 0 takes 1. That is size / 4096 + 1 each time, every request
    // asking for the full 4096.
    for (size_t size : {size_t(10000), size_t(8192), size_t(0)}) {
        DfuDeviceOptions options;
        options.transferSize = 4096;
        PlugAndOpen(options);
        device_->setUploadImage(Pattern(size));
        dfu_.Reset(nullptr);
        DfuImage image;
        ASSERT_EQ(dfu_.ExecuteUpload(image, 7), TSTATUS_SUCCESS) << size;
        EXPECT_EQ(std::vector<uint8_t>(image.Bytes().begin(), image.Bytes().end()), Pattern(size));
        auto select = device_->classRequests(Dfu::kSelectImage);
        // SELECT_IMAGE with index 7 goes out once, before the first UPLOAD.
        ASSERT_EQ(select.size(), 1u);
        EXPECT_EQ(select[0].setup.wValue, 7);
        auto uploads = device_->classRequests(Dfu::kUpload);
        ASSERT_EQ(uploads.size(), size / 4096 + 1) << size;
        for (size_t i = 0; i < uploads.size(); ++i) {
            EXPECT_EQ(uploads[i].setup.wValue, i);
            EXPECT_EQ(uploads[i].setup.wLength, 4096);
        }
        uint32_t done = 0;
        uint32_t total = 0;
        dfu_.GetProgress(done, total);
        EXPECT_EQ(done, size);
        dfu_.Close();
        bus_->unplugAll();
    }
}

TEST_F(DfuDeviceTest, UploadNeverWritesPastItsBuffer) {
    DfuDeviceOptions options;
    options.transferSize = 1000; // does not divide the buffer size
    PlugAndOpen(options);
    // The device offers twice what the buffer holds. The engine must stop when the buffer is full,
    // load nothing and abort on the device.
    device_->setUploadImage(Pattern(2 * DfuDevice::kUploadBufferSize));
    DfuImage image;
    EXPECT_EQ(dfu_.ExecuteUpload(image, 0), TSTATUS_INVALID_BUFFER_SIZE);
    EXPECT_FALSE(image.IsLoaded());
    auto uploads = device_->classRequests(Dfu::kUpload);
    ASSERT_EQ(uploads.size(), 1049u);
    // Requests ask for 1000 bytes until the room left is smaller, then for exactly that remainder,
    // so the count is 1049.
    EXPECT_EQ(uploads.back().setup.wLength, DfuDevice::kUploadBufferSize % 1000);
    EXPECT_EQ(Requests().back(), Dfu::kAbort);
}

// --- Mode and properties ---

TEST_F(DfuDeviceTest, DfuModeMeansOneDfuInterfaceNumberedZero) {
    // DFU mode needs the device to start in DFU mode and its DFU interface to be numbered 0;
    // either alone is not enough.
    struct Case {
        const char* name;
        bool dfuMode;
        uint8_t dfuInterface;
        bool expected;
    } cases[] = {
        {"DfuMode", true, 0, true},
        {"ApplicationMode", false, 0, false},
        {"DfuInterfaceNotZero", true, 1, false},
    };
    for (const auto& c : cases) {
        DfuDeviceOptions options;
        options.startInDfuMode = c.dfuMode;
        options.dfuInterface = c.dfuInterface;
        PlugAndOpen(options);
        EXPECT_EQ(dfu_.IsDfuMode(), c.expected) << c.name;
        dfu_.Close();
        bus_->unplugAll();
    }
}

TEST_F(DfuDeviceTest, PropertiesOfTheOpenedDevice) {
    DfuDeviceOptions options;
    options.location = 0x14320000;
    options.bcdDevice = 0x0203;
    PlugAndOpen(options);
    tagDfuDeviceProperties properties;
    // Filling with 0xAB shows that every field, reserved ones included, is written: reserved0 and
    // all 240 reserved bytes must come back zero.
    std::memset(&properties, 0xAB, sizeof properties);
    ASSERT_EQ(dfu_.GetDeviceProperties(&properties), TSTATUS_SUCCESS);
    // Vendor and product are the scripted device's defaults; PlugAndOpen's filter uses the same
    // vendor.
    EXPECT_EQ(properties.vendorId, 0x1234u);
    EXPECT_EQ(properties.productId, 0x0011u);
    EXPECT_EQ(properties.bcdDevice, 0x0203u);
    EXPECT_EQ(properties.locationId, 0x14320000u);
    EXPECT_STREQ(properties.manufacturer, "Maker");
    EXPECT_STREQ(properties.product, "Scripted DFU");
    EXPECT_STREQ(properties.serialNumber, "SN-42");
    EXPECT_EQ(properties.reserved0, 0u);
    EXPECT_EQ(std::count(std::begin(properties.reserved), std::end(properties.reserved), 0), 240);
    EXPECT_EQ(dfu_.GetDeviceProperties(nullptr), TSTATUS_INVALID_PARAMETER);
}

TEST(DfuNames, StatesAndStatusesByNumber) {
    // States 0 to 10 and statuses 0 to 15 have names; the first number past either range reads
    // "unknown".
    EXPECT_STREQ(DfuDevice::DfuStateStr(0), "appIDLE");
    EXPECT_STREQ(DfuDevice::DfuStateStr(8), "dfuMANIFEST_WAIT_RESET");
    EXPECT_STREQ(DfuDevice::DfuStateStr(10), "dfuERROR");
    EXPECT_STREQ(DfuDevice::DfuStateStr(11), "unknown");
    EXPECT_STREQ(DfuDevice::DfuStatusStr(0), "dfu_OK");
    EXPECT_STREQ(DfuDevice::DfuStatusStr(5), "errCHECK_ERASED");
    EXPECT_STREQ(DfuDevice::DfuStatusStr(15), "errSTALLEDPKT");
    EXPECT_STREQ(DfuDevice::DfuStatusStr(16), "unknown");
}

} // namespace
