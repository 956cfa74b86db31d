// Firmware downloads that go wrong, through both paths (the external DFU library and the
// library's own engine), on the family's emulated devices: a disconnect, a stall or a time-out
// at each phase of a download, a device that never comes back from its restart and one that
// comes back in the wrong mode. Each download ends with the expected result within its
// time-outs on the test's clock (never a hang), and a second attempt, once the fault is gone,
// updates the device.
#include "firmware/qddfu/QDDFUBackendFixture.h"
#include "transport/usb/emulation/EmulatedBus.h"
#include "transport/usb/emulation/EmulatedRestartingDevice.h"
#include "transport/usb/emulation/FirmwareImageHeader.h"

#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <ostream>
#include <string>

namespace QdTest {
namespace {

using namespace ORV;
using namespace ORV::Emulation;
using namespace std::chrono_literals;
using DeviceList = std::list<std::shared_ptr<OrvaneDevice>>;
using Kind = ControlFault::Kind;

// The family's DFU blocks are 4096 bytes: blocks 0 to 4, then the empty block 5 that starts
// manifestation.
constexpr size_t kImageSize = 4 * 4096 + 100;
constexpr uint16_t kFirstBlock = 0, kMiddleBlock = 2, kLastBlock = 4, kManifestationBlock = 5;
constexpr uint8_t kClassOut = 0x21, kDnload = 0x01, kRestartIntoDfu = 0xF2;

enum class Path { Library, Fallback };

enum class Phase {
    RestartIntoDfu,
    FirstBlock,
    MiddleBlock,
    LastBlock,
    Manifestation,
    SearchAfterRestart, // the first request that reaches the device once it is back
    NeverComesBack,
    ComesBackInWrongMode,
};

struct FaultCase {
    const char* name;
    Path path;
    Phase phase;
    Kind kind = Kind::Stall; // unused by the last two phases
    // The text of the exception the download ends with; null: it goes through.
    const char* expected = nullptr;
    const char* model = "VexaDelta2";
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

ControlFault FaultOn(RequestPattern when, Kind kind) {
    ControlFault fault;
    fault.when = when;
    fault.kind = kind;
    return fault;
}

RequestPattern Block(uint16_t number) {
    return {kClassOut, kDnload, number, std::nullopt};
}

// How long a failed download may wait on the test's clock, counting the waits of a second
// or more (the library path's 10 s restart waits, the engine's settling and its search in
// 1 s steps up to 120 s, twice at most), not the short polls that run beside them on other
// threads of the same clock.
constexpr auto kTimeBudget = 2 * 10s + 2 * 125s;

std::chrono::milliseconds LongWaits(const std::vector<ORV::Support::Clock::Duration>& sleeps,
                                    size_t from) {
    std::chrono::milliseconds total{0};
    for (size_t i = from; i < sleeps.size(); ++i) {
        if (sleeps[i] >= 1s) {
            total += std::chrono::duration_cast<std::chrono::milliseconds>(sleeps[i]);
        }
    }
    return total;
}
// How long the test waits in real time before it calls the download hung.
constexpr auto kHangLimit = 60s;

class FirmwareFaultMatrixTest : public QDDFUBackendFixture,
                                public ::testing::WithParamInterface<FaultCase> {
protected:
    DeviceList refreshed() {
        OrvaneDeviceManager manager(vexaFamilySet());
        DeviceList list;
        std::vector<OrvaneDeviceID> added, removed;
        manager.refresh(list, added, removed);
        return list;
    }

    // The download's result: "" for success, else the text of what it threw.
    std::string download(OrvaneDevice& device, const OrvaneDeviceFWHolder& fw, bool fallback) {
        device.setFWDownloadFallback(fallback);
        std::atomic<int> progress{0};
        auto done = device.doAsyncFWDownload(fw, progress);
        if (done.wait_for(kHangLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the download hung";
            std::abort(); // the future would block the test forever
        }
        try {
            return done.get() == 1 ? "" : "returned false";
        } catch (const Exceptions::TryFallback& e) {
            return std::string("TryFallback: ") + e.what();
        } catch (const Exceptions::USBBackendException& e) {
            return e.what();
        } catch (const std::exception& e) {
            return std::string("unexpected exception: ") + e.what();
        }
    }

    void arm(EmulatedUsbDevice& device, const FaultCase& c) {
        EmulatedDfuBehaviour behaviour;
        switch (c.phase) {
        case Phase::RestartIntoDfu:
            armEmulatedFault(
                device, FaultOn({kClassOut, kRestartIntoDfu, std::nullopt, std::nullopt}, c.kind));
            break;
        case Phase::FirstBlock:
            armEmulatedFault(device, FaultOn(Block(kFirstBlock), c.kind));
            break;
        case Phase::MiddleBlock:
            armEmulatedFault(device, FaultOn(Block(kMiddleBlock), c.kind));
            break;
        case Phase::LastBlock:
            armEmulatedFault(device, FaultOn(Block(kLastBlock), c.kind));
            break;
        case Phase::Manifestation:
            armEmulatedFault(device, FaultOn(Block(kManifestationBlock), c.kind));
            break;
        case Phase::SearchAfterRestart:
            // Armed on the first wait once the device has begun its restart into DFU mode:
            // the next request it sees comes from the search for it.
            clock->onSleep(
                [&device, kind = c.kind, armed = std::make_shared<std::atomic<bool>>()](auto) {
                    if (emulatedDeviceMode(device) == EmulatedDeviceMode::Dfu &&
                        !armed->exchange(true)) {
                        armEmulatedFault(device, FaultOn({}, kind));
                    }
                });
            break;
        case Phase::NeverComesBack:
            behaviour.comesBack = false;
            break;
        case Phase::ComesBackInWrongMode:
            behaviour.comesBackInWrongMode = true;
            break;
        }
        setEmulatedDfuBehaviour(device, behaviour);
    }

    // Time for restarts under way to end (a first-generation device leaves by itself two
    // seconds after manifestation and comes back half a second later).
    void settle() {
        clock->sleepFor(15s);
        bus->impl()->replugDue();
    }

    // What a user does before trying again: the fault is gone, and a device that is off the
    // bus for good is plugged in again.
    void mend(const std::shared_ptr<EmulatedUsbDevice>& device) {
        clock->onSleep(nullptr);
        clearEmulatedFaults(*device);
        setEmulatedDfuBehaviour(*device, {});
        settle();
        const auto attached = bus->devices();
        if (std::none_of(attached.begin(), attached.end(),
                         [&](auto id) { return bus->device(id) == device; })) {
            // Plugged in again, it powers up afresh.
            if (auto* restarting = dynamic_cast<EmulatedRestartingDevice*>(device.get())) {
                restarting->reenumerate();
            }
            bus->plug(device);
        }
    }
};

TEST_P(FirmwareFaultMatrixTest, EndsAsExpectedInTimeAndASecondAttemptSucceeds) {
    const FaultCase& c = GetParam();
    auto emulated = makeEmulatedVexaDevice(c.model, std::nullopt, 0x01300000);
    bus->plug(emulated);
    DeviceList list = refreshed();
    ASSERT_EQ(list.size(), 1u);
    const OrvaneDeviceID id = list.front()->deviceId();
    const OrvaneDeviceVersionTriple newer{
        static_cast<uint16_t>(list.front()->deviceInfo()->fwVersion.major + 1), 0, 1};
    OrvaneDeviceFWHolder fw(makeFirmwareImage(id.vid, id.pid, newer, kImageSize, 5));
    const bool fallback = c.path == Path::Fallback;

    arm(*emulated, c);
    const size_t sleepsBefore = clock->sleeps().size();
    const std::string outcome = download(*list.front(), fw, fallback);
    EXPECT_EQ(outcome, c.expected ? c.expected : "");
    EXPECT_LE(LongWaits(clock->sleeps(), sleepsBefore), kTimeBudget);

    mend(emulated);
    list = refreshed();
    ASSERT_EQ(list.size(), 1u) << "the device is lost after the failed download";
    if (list.front()->deviceInfo()->fwVersion != newer || list.front()->deviceInfo()->inDFU) {
        EXPECT_EQ(download(*list.front(), fw, fallback), "");
        settle();
        list = refreshed();
        ASSERT_EQ(list.size(), 1u);
    }
    const auto info = list.front()->deviceInfo();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->inDFU);
    EXPECT_EQ(list.front()->deviceId(), id);
    EXPECT_EQ(info->fwVersion, newer);
    EXPECT_EQ(emulatedDownloadedImage(*emulated), fw.image);
}

// What the external library reports (its statuses: -469794703 the device was removed,
// -469794812 rejected (a stall), -469794813 a time-out) comes through in its texts; the own
// engine's failures end as the one fallback text. A single stall or time-out during the
// search after the restart is retried by the engine's next search pass.
constexpr const char* kFallbackFailed = "PELLIX: FW download failed.";
constexpr const char* kNotFoundAfterRestart = "QDDFU Enumerate after DFU reset failed";

// clang-format off
const FaultCase kCases[] = {
    {"LibraryRestartDisconnect", Path::Library, Phase::RestartIntoDfu, Kind::Disconnect, "QDDFU RebootDevice -469794703 (unknown status)"},
    {"LibraryRestartStall", Path::Library, Phase::RestartIntoDfu, Kind::Stall, "QDDFU RebootDevice -469794812 (unknown status)"},
    {"LibraryRestartTimeout", Path::Library, Phase::RestartIntoDfu, Kind::Timeout, "QDDFU RebootDevice -469794813 (unknown status)"},
    {"LibraryFirstBlockDisconnect", Path::Library, Phase::FirstBlock, Kind::Disconnect, "QDDFU GetUpgradeStatus error -469794703, (unknown status)"},
    {"LibraryFirstBlockStall", Path::Library, Phase::FirstBlock, Kind::Stall, "QDDFU GetUpgradeStatus error -469794812, (unknown status)"},
    {"LibraryFirstBlockTimeout", Path::Library, Phase::FirstBlock, Kind::Timeout, "QDDFU GetUpgradeStatus error -469794813, (unknown status)"},
    {"LibraryMiddleBlockDisconnect", Path::Library, Phase::MiddleBlock, Kind::Disconnect, "QDDFU GetUpgradeStatus error -469794703, (unknown status)"},
    {"LibraryMiddleBlockStall", Path::Library, Phase::MiddleBlock, Kind::Stall, "QDDFU GetUpgradeStatus error -469794812, (unknown status)"},
    {"LibraryMiddleBlockTimeout", Path::Library, Phase::MiddleBlock, Kind::Timeout, "QDDFU GetUpgradeStatus error -469794813, (unknown status)"},
    {"LibraryLastBlockDisconnect", Path::Library, Phase::LastBlock, Kind::Disconnect, "QDDFU GetUpgradeStatus error -469794703, (unknown status)"},
    {"LibraryLastBlockStall", Path::Library, Phase::LastBlock, Kind::Stall, "QDDFU GetUpgradeStatus error -469794812, (unknown status)"},
    {"LibraryLastBlockTimeout", Path::Library, Phase::LastBlock, Kind::Timeout, "QDDFU GetUpgradeStatus error -469794813, (unknown status)"},
    {"LibraryManifestationDisconnect", Path::Library, Phase::Manifestation, Kind::Disconnect, "QDDFU GetUpgradeStatus error -469794703, (unknown status)"},
    {"LibraryManifestationStall", Path::Library, Phase::Manifestation, Kind::Stall, "QDDFU GetUpgradeStatus error -469794812, (unknown status)"},
    {"LibraryManifestationTimeout", Path::Library, Phase::Manifestation, Kind::Timeout, "QDDFU GetUpgradeStatus error -469794813, (unknown status)"},
    {"LibrarySearchDisconnect", Path::Library, Phase::SearchAfterRestart, Kind::Disconnect, "QDDFU GetUpgradeStatus error -469794703, (unknown status)"},
    {"LibrarySearchStall", Path::Library, Phase::SearchAfterRestart, Kind::Stall, "QDDFU GetUpgradeStatus error -469794812, (unknown status)"},
    {"LibrarySearchTimeout", Path::Library, Phase::SearchAfterRestart, Kind::Timeout, "QDDFU GetUpgradeStatus error -469794813, (unknown status)"},
    {"LibraryNeverComesBack", Path::Library, Phase::NeverComesBack, Kind::Stall, kNotFoundAfterRestart},
    {"LibraryComesBackInWrongMode", Path::Library, Phase::ComesBackInWrongMode, Kind::Stall, kNotFoundAfterRestart},
    {"FallbackRestartDisconnect", Path::Fallback, Phase::RestartIntoDfu, Kind::Disconnect, kFallbackFailed},
    {"FallbackRestartStall", Path::Fallback, Phase::RestartIntoDfu, Kind::Stall, kFallbackFailed},
    {"FallbackRestartTimeout", Path::Fallback, Phase::RestartIntoDfu, Kind::Timeout, kFallbackFailed},
    {"FallbackFirstBlockDisconnect", Path::Fallback, Phase::FirstBlock, Kind::Disconnect, kFallbackFailed},
    {"FallbackFirstBlockStall", Path::Fallback, Phase::FirstBlock, Kind::Stall, kFallbackFailed},
    {"FallbackFirstBlockTimeout", Path::Fallback, Phase::FirstBlock, Kind::Timeout, kFallbackFailed},
    {"FallbackMiddleBlockDisconnect", Path::Fallback, Phase::MiddleBlock, Kind::Disconnect, kFallbackFailed},
    {"FallbackMiddleBlockStall", Path::Fallback, Phase::MiddleBlock, Kind::Stall, kFallbackFailed},
    {"FallbackMiddleBlockTimeout", Path::Fallback, Phase::MiddleBlock, Kind::Timeout, kFallbackFailed},
    {"FallbackLastBlockDisconnect", Path::Fallback, Phase::LastBlock, Kind::Disconnect, kFallbackFailed},
    {"FallbackLastBlockStall", Path::Fallback, Phase::LastBlock, Kind::Stall, kFallbackFailed},
    {"FallbackLastBlockTimeout", Path::Fallback, Phase::LastBlock, Kind::Timeout, kFallbackFailed},
    {"FallbackManifestationDisconnect", Path::Fallback, Phase::Manifestation, Kind::Disconnect, kFallbackFailed},
    {"FallbackManifestationStall", Path::Fallback, Phase::Manifestation, Kind::Stall, kFallbackFailed},
    {"FallbackManifestationTimeout", Path::Fallback, Phase::Manifestation, Kind::Timeout, kFallbackFailed},
    {"FallbackSearchDisconnect", Path::Fallback, Phase::SearchAfterRestart, Kind::Disconnect, kFallbackFailed},
    {"FallbackSearchStall", Path::Fallback, Phase::SearchAfterRestart, Kind::Stall, nullptr},
    {"FallbackSearchTimeout", Path::Fallback, Phase::SearchAfterRestart, Kind::Timeout, nullptr},
    {"FallbackNeverComesBack", Path::Fallback, Phase::NeverComesBack, Kind::Stall, kFallbackFailed},
    {"FallbackComesBackInWrongMode", Path::Fallback, Phase::ComesBackInWrongMode, Kind::Stall, kFallbackFailed},
    // The first generation: not manifestation tolerant, leaves the bus by itself afterwards.
    {"FirstGenerationLibraryMiddleBlockDisconnect", Path::Library, Phase::MiddleBlock, Kind::Disconnect, "QDDFU GetUpgradeStatus error -469794703, (unknown status)", "VexaBeta"},
    {"FirstGenerationLibraryComesBackInWrongMode", Path::Library, Phase::ComesBackInWrongMode, Kind::Stall, kNotFoundAfterRestart, "VexaBeta"},
    {"FirstGenerationFallbackManifestationStall", Path::Fallback, Phase::Manifestation, Kind::Stall, kFallbackFailed, "VexaBeta"},
    {"FirstGenerationFallbackNeverComesBack", Path::Fallback, Phase::NeverComesBack, Kind::Stall, kFallbackFailed, "VexaBeta"},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Faults, FirmwareFaultMatrixTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace QdTest
