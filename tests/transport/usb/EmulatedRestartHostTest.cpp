// A host follows a device of the family through its restarts with nothing but the public
// headers: the library's own detector reports it leaving and coming back, and the manager
// finds it in DFU mode (DFU-mode product ID, same serial number) and back in its application.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

namespace {

using namespace ORV::Emulation;
using namespace std::chrono_literals;

class Seen {
public:
    void add(const ORV::OrvaneDeviceID& id, bool present) {
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(id, present);
        }
        changed_.notify_all();
    }
    // Bounded, so that a device that never comes back fails instead of hanging.
    std::vector<std::pair<ORV::OrvaneDeviceID, bool>> waitFor(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<ORV::OrvaneDeviceID, bool>> events_;
};

TEST(EmulatedRestartHost, DetectorAndManagerFollowARestartIntoDfuModeAndBack) {
    auto bus = EmulatedBus::install();
    auto device = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, 0x01500000);
    EmulatedDfuBehaviour behaviour;
    behaviour.replugDelay = 20ms;
    ASSERT_TRUE(setEmulatedDfuBehaviour(*device, behaviour));
    bus->plug(device);
    const uint16_t dfuProduct =
        ORV::vexaDfuModeSet(ORV::VexaModelSlot::VexaDelta2).pairs.front().second;

    Seen seen;
    auto detector = ORV::OrvaneDevice::attachDetachDetectionThread(
        [&](ORV::OrvaneDeviceID id, bool present) { seen.add(id, present); }, ORV::vexaFamilySet());
    ASSERT_EQ(seen.waitFor(1).size(), 1u);

    ORV::OrvaneDeviceManager manager(ORV::vexaFamilySet());
    std::list<std::shared_ptr<ORV::OrvaneDevice>> list;
    std::vector<ORV::OrvaneDeviceID> added, removed;
    ASSERT_TRUE(manager.refresh(list, added, removed));
    ASSERT_EQ(list.size(), 1u);
    const ORV::OrvaneDeviceID application = list.front()->deviceId();
    ASSERT_FALSE(list.front()->deviceInfo()->inDFU);

    // DFU_DETACH from the application.
    EXPECT_TRUE(list.front()->backend().dfuReset(true, false));
    auto events = seen.waitFor(3);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], std::make_pair(application, false));
    EXPECT_TRUE(events[2].second);
    EXPECT_EQ(events[2].first.pid, dfuProduct);
    EXPECT_EQ(events[2].first.serialNumber, application.serialNumber);
    EXPECT_EQ(emulatedDeviceMode(*device), EmulatedDeviceMode::Dfu);

    list.clear();
    ASSERT_TRUE(manager.refresh(list, added, removed));
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(list.front()->deviceInfo().has_value());
    EXPECT_TRUE(list.front()->deviceInfo()->inDFU);

    // The family's restart into the application, sent by the boot loader's interface.
    EXPECT_TRUE(list.front()->backend().dfuReset(false, true));
    events = seen.waitFor(5);
    ASSERT_EQ(events.size(), 5u);
    EXPECT_FALSE(events[3].second);
    EXPECT_EQ(events[4], std::make_pair(application, true));

    // Only the factory's devices have a DFU side.
    struct Plain : EmulatedUsbDevice {
        std::vector<uint8_t> deviceDescriptor() const override { return {}; }
        std::vector<uint8_t> configurationDescriptor() const override { return {}; }
        std::optional<std::u16string> stringDescriptor(uint8_t, uint16_t) const override {
            return std::nullopt;
        }
        UsbSpeed speed() const override { return UsbSpeed::High; }
        uint32_t locationId() const override { return 0x01600000; }
        ControlReply control(const SetupPacket&, std::span<const uint8_t>) override { return {}; }
    } plain;
    EXPECT_FALSE(setEmulatedDfuBehaviour(plain, behaviour));
    EXPECT_FALSE(emulatedDeviceMode(plain).has_value());
    EXPECT_FALSE(emulatedInstalledFirmwareVersion(plain).has_value());
    EXPECT_FALSE(emulatedDownloadedImage(plain).has_value());

    list.clear();
    detector.reset();
    EmulatedBus::uninstall();
}

} // namespace
