// Restarted devices on the in-process bus: they leave at once, and come back at the same
// port in their new mode when their delay has passed on the process clock, carried out by
// the first registry access or by the bus's own thread.
#include "support/Clock.h"
#include "transport/usb/UsbRegistryKeys.h"
#include "transport/usb/emulation/EmulatedBus.h"
#include "transport/usb/emulation/EmulatedUsbOs.h"

#include <VexaAPI/EmulatedVexaDevices.h>
#include <VexaAPI/VexaModelConfigurations.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace ORV::Emulation {
namespace {

using namespace std::chrono_literals;
using Pellix::RegistryEvent;
namespace Keys = Pellix::RegistryKeys;
using Kind = RegistryEvent::Kind;

constexpr uint32_t kLocation = 0x01240000;
constexpr uint8_t kRuntimeInterface = 4;

uint16_t applicationProduct() {
    return vexaApplicationModeSet(VexaModelSlot::VexaDelta2).pairs.front().second;
}
uint16_t dfuProduct() {
    return vexaDfuModeSet(VexaModelSlot::VexaDelta2).pairs.front().second;
}

class EmulatedBusRestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        Support::installProcessClock(clock);
        bus = std::make_shared<EmulatedBus>();
        os = Pellix::EmulatedUsbOs::Create(bus->impl());
        monitor = os->CreateDeviceMonitor();
        device = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, kLocation);
    }
    void TearDown() override {
        monitor.reset();
        bus.reset();
        Support::installProcessClock(nullptr);
    }

    struct Answer {
        uint32_t status = ~0u;
        std::vector<uint8_t> data;
    };
    // A class request to the only attached device; an OUT request sends `length` bytes 0x42.
    Answer transfer(uint8_t type, uint8_t bRequest, uint16_t value, uint16_t index,
                    uint16_t length) {
        Answer answer;
        answer.data.assign(length, 0x42);
        const auto attached = bus->impl()->attached();
        if (attached.size() != 1) {
            ADD_FAILURE() << attached.size() << " devices attached";
            return answer;
        }
        Pellix::DeviceRequest r;
        r.bmRequestType = type;
        r.bRequest = bRequest;
        r.wValue = value;
        r.wIndex = index;
        r.wLength = length;
        r.data = answer.data.data();
        answer.status = bus->impl()->transfer(attached[0].slot, r);
        return answer;
    }
    // Downloads one block to a first-generation device in DFU mode and manifests it: the
    // device then waits to leave by itself.
    void downloadAndManifest() {
        auto request = [&](uint8_t type, uint8_t bRequest, uint16_t value, uint16_t length) {
            auto answer = transfer(type, bRequest, value, 0, length);
            EXPECT_EQ(answer.status, 0u);
            return answer.data;
        };
        request(0x21, 0x01, 0, 64);                 // DFU_DNLOAD
        EXPECT_EQ(request(0xA1, 0x03, 0, 6)[4], 4); // dfuDNBUSY
        clock->advance(10ms);
        EXPECT_EQ(request(0xA1, 0x03, 0, 6)[4], 5); // dfuDNLOAD_IDLE
        request(0x21, 0x01, 1, 0);
        EXPECT_EQ(request(0xA1, 0x03, 0, 6)[4], 7); // dfuMANIFEST
        EXPECT_EQ(request(0xA1, 0x03, 0, 6)[4], 8); // dfuMANIFEST_WAIT_RESET
    }
    // A class OUT request without data to the only attached device.
    uint32_t restartRequest(uint8_t bRequest, uint16_t interface) {
        return transfer(0x21, bRequest, 0, interface, 0).status;
    }
    std::vector<RegistryEvent> events() {
        std::vector<RegistryEvent> taken;
        monitor->WaitForEvents(taken, 0);
        return taken;
    }

    std::shared_ptr<Support::ManualClock> clock = std::make_shared<Support::ManualClock>();
    std::shared_ptr<EmulatedBus> bus;
    std::shared_ptr<Pellix::EmulatedUsbOs> os;
    std::unique_ptr<Pellix::IUsbRegistryMonitor> monitor;
    std::shared_ptr<EmulatedUsbDevice> device;
};

// DFU_DETACH: removed at once, back in DFU mode at the same location with the same serial
// number once the delay has passed, not a moment earlier. Then the restart into the
// application brings it back as it was.
TEST_F(EmulatedBusRestartTest, RestartedDeviceComesBackAtTheSamePortInTheOtherMode) {
    bus->plug(device);
    const auto before = os->ListDevices();
    ASSERT_EQ(before.size(), 1u);
    const auto serial = before[0].properties.string(Keys::kSerialNumberString);
    ASSERT_TRUE(serial.has_value());
    events();

    EXPECT_EQ(restartRequest(0x00, kRuntimeInterface), 0u);
    EXPECT_TRUE(bus->devices().empty());
    EXPECT_TRUE(os->ListDevices().empty());
    auto removal = events();
    ASSERT_EQ(removal.size(), 1u);
    EXPECT_EQ(removal[0].kind, Kind::Removed);
    EXPECT_EQ(removal[0].entry.key, before[0].key);
    EXPECT_EQ(bus->impl()->pendingReplugs(), 1u);

    clock->advance(499ms);
    EXPECT_TRUE(os->ListDevices().empty());
    EXPECT_TRUE(events().empty());
    clock->advance(1ms);
    const auto after = os->ListDevices();
    ASSERT_EQ(after.size(), 1u);
    const auto& p = after[0].properties;
    EXPECT_EQ(p.uint16(Keys::kProductId), dfuProduct());
    EXPECT_EQ(p.uint32(Keys::kLocationId), kLocation);
    EXPECT_EQ(p.string(Keys::kSerialNumberString), serial);
    EXPECT_NE(after[0].key, before[0].key); // a new enumeration, with a new address
    EXPECT_NE(p.uint8(Keys::kDeviceAddress), before[0].properties.uint8(Keys::kDeviceAddress));
    auto arrival = events();
    ASSERT_EQ(arrival.size(), 1u);
    EXPECT_EQ(arrival[0].kind, Kind::Arrived);
    EXPECT_EQ(arrival[0].entry.key, after[0].key);
    EXPECT_EQ(emulatedDeviceMode(*device), EmulatedDeviceMode::Dfu);

    // Back into the application; this time the monitor's wait is the first registry access.
    EXPECT_EQ(restartRequest(0xF3, 0), 0u);
    clock->advance(500ms);
    auto back = events();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].kind, Kind::Removed);
    EXPECT_EQ(back[1].kind, Kind::Arrived);
    EXPECT_EQ(back[1].entry.properties.uint16(Keys::kProductId), applicationProduct());
    EXPECT_EQ(back[1].entry.properties.uint32(Keys::kLocationId), kLocation);
    EXPECT_EQ(bus->devices().size(), 1u);
    EXPECT_EQ(bus->impl()->pendingReplugs(), 0u);
}

// Where a restart ends: the mode and product the device comes back with, or never.
TEST_F(EmulatedBusRestartTest, RestartBehavioursOnTheBus) {
    struct Case {
        const char* what;
        uint8_t bRequest;
        bool comesBack;
        bool wrongMode;
        std::optional<uint16_t> productAfter;
    };
    const Case cases[] = {
        {"vendor restart into DFU mode", 0xF2, true, false, dfuProduct()},
        {"vendor restart into the application", 0xF3, true, false, applicationProduct()},
        {"detach, back in the wrong mode", 0x00, true, true, applicationProduct()},
        {"detach, never back", 0x00, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bus->unplugAll();
        device = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, kLocation);
        EmulatedDfuBehaviour b;
        b.comesBack = c.comesBack;
        b.comesBackInWrongMode = c.wrongMode;
        b.replugDelay = 3s;
        ASSERT_TRUE(setEmulatedDfuBehaviour(*device, b));
        bus->plug(device);
        EXPECT_EQ(restartRequest(c.bRequest, kRuntimeInterface), 0u);
        EXPECT_TRUE(os->ListDevices().empty());
        clock->advance(2999ms);
        EXPECT_TRUE(os->ListDevices().empty());
        clock->advance(1h);
        const auto listed = os->ListDevices();
        ASSERT_EQ(listed.size(), c.productAfter ? 1u : 0u);
        if (c.productAfter) {
            EXPECT_EQ(listed[0].properties.uint16(Keys::kProductId), *c.productAfter);
        }
    }
}

// A first-generation device is not manifestation tolerant and detaches by itself: it stays
// on the bus in dfuMANIFEST-WAIT-RESET for a while after manifestation, then leaves, and
// comes back in the application with the firmware it received.
TEST_F(EmulatedBusRestartTest, DeviceThatDetachesAfterManifestationLeavesLater) {
    device = makeEmulatedVexaDevice("VexaAlpha", std::nullopt, kLocation, EmulatedDeviceMode::Dfu);
    bus->plug(device);
    events();
    downloadAndManifest();

    clock->advance(1999ms);
    EXPECT_EQ(os->ListDevices().size(), 1u);
    EXPECT_TRUE(events().empty());
    clock->advance(1ms);
    EXPECT_TRUE(os->ListDevices().empty());
    ASSERT_EQ(events().size(), 1u);
    clock->advance(500ms);
    const auto back = os->ListDevices();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].properties.uint16(Keys::kProductId),
              vexaApplicationModeSet(VexaModelSlot::VexaAlpha).pairs.front().second);
    EXPECT_EQ(emulatedDownloadedImage(*device), std::vector<uint8_t>(64, 0x42));
}

// Unplugging everything also drops the devices that are away restarting.
TEST_F(EmulatedBusRestartTest, UnplugAllCancelsPendingReturns) {
    bus->plug(device);
    EXPECT_EQ(restartRequest(0xF2, kRuntimeInterface), 0u);
    EXPECT_EQ(bus->impl()->pendingReplugs(), 1u);
    bus->unplugAll();
    EXPECT_EQ(bus->impl()->pendingReplugs(), 0u);
    clock->advance(1h);
    EXPECT_TRUE(os->ListDevices().empty());
}

// Nobody touches the registry: the bus's thread brings the device back, and a listener that
// waits without a time limit sees it leave and return, with the manual clock moved by
// another thread and with the real clock.
TEST_F(EmulatedBusRestartTest, BusThreadBringsDevicesBackForWaitingListeners) {
    for (const bool realClock : {false, true}) {
        SCOPED_TRACE(realClock ? "real clock" : "manual clock");
        if (realClock) {
            Support::installProcessClock(nullptr);
        }
        bus->unplugAll();
        device = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, kLocation);
        EmulatedDfuBehaviour b;
        b.replugDelay = 30ms;
        setEmulatedDfuBehaviour(*device, b);
        bus->plug(device);
        events();

        std::vector<RegistryEvent> seen;
        auto own = os->CreateDeviceMonitor();
        std::thread listener([&] {
            // The removal, then a wait that only the bus's thread can end early. Bounded, so
            // that a bus that never brings the device back fails instead of hanging.
            for (int i = 0; i < 2 && seen.size() < 2; ++i) {
                own->WaitForEvents(seen, 10'000);
            }
        });
        EXPECT_EQ(restartRequest(0x00, kRuntimeInterface), 0u);
        if (!realClock) {
            clock->advance(30ms);
        }
        listener.join();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].kind, Kind::Removed);
        EXPECT_EQ(seen[1].kind, Kind::Arrived);
        EXPECT_EQ(seen[1].entry.properties.uint16(Keys::kProductId), dfuProduct());
    }
}

// Plugged in again by hand, a device whose restart went wrong works at once, in the mode it
// was restarting into, and nothing of that restart happens afterwards (no departure, no
// second arrival): one that never came back, one unplugged while away, one unplugged before
// it left.
TEST_F(EmulatedBusRestartTest, DevicePluggedInAgainByHandWorks) {
    enum class Abandoned { NeverCameBack, UnpluggedWhileAway, UnpluggedBeforeLeaving };
    struct Case {
        const char* what;
        Abandoned how;
    };
    const Case cases[] = {
        {"never came back", Abandoned::NeverCameBack},
        {"unplugged while away", Abandoned::UnpluggedWhileAway},
        {"unplugged before it left", Abandoned::UnpluggedBeforeLeaving},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bus->unplugAll();
        uint16_t productAfter = 0;
        uint16_t dfuInterface = 0;
        uint8_t idleState = 0;
        if (c.how == Abandoned::UnpluggedBeforeLeaving) {
            device = makeEmulatedVexaDevice("VexaAlpha", std::nullopt, kLocation,
                                            EmulatedDeviceMode::Dfu);
            const auto id = bus->plug(device);
            downloadAndManifest();
            EXPECT_TRUE(bus->unplug(id));
            productAfter = vexaApplicationModeSet(VexaModelSlot::VexaAlpha).pairs.front().second;
            dfuInterface = kRuntimeInterface;
            idleState = 0; // appIDLE
        } else {
            device = makeEmulatedVexaDevice("VexaDelta2", std::nullopt, kLocation);
            EmulatedDfuBehaviour b;
            b.comesBack = c.how != Abandoned::NeverCameBack;
            b.replugDelay = 3s;
            ASSERT_TRUE(setEmulatedDfuBehaviour(*device, b));
            const auto id = bus->plug(device);
            EXPECT_EQ(restartRequest(0x00, kRuntimeInterface), 0u);
            EXPECT_FALSE(bus->unplug(id)); // it left already
            productAfter = dfuProduct();
            dfuInterface = 0;
            idleState = 2; // dfuIDLE
        }
        clock->advance(1s);
        events();

        const auto again = bus->plug(device);
        const auto listed = os->ListDevices();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].properties.uint16(Keys::kProductId), productAfter);
        auto status = transfer(0xA1, 0x03, 0, dfuInterface, 6); // DFU_GETSTATUS
        EXPECT_EQ(status.status, 0u);
        EXPECT_EQ(status.data[4], idleState);

        clock->advance(1h);
        EXPECT_EQ(bus->devices(), std::vector<EmulatedBus::DeviceId>{again});
        EXPECT_EQ(bus->impl()->pendingReplugs(), 0u);
        const auto later = events();
        ASSERT_EQ(later.size(), 1u); // the arrival of the plug-in by hand, nothing since
        EXPECT_EQ(later[0].kind, Kind::Arrived);
        EXPECT_EQ(transfer(0xA1, 0x03, 0, dfuInterface, 6).status, 0u);
    }
}

} // namespace
} // namespace ORV::Emulation
