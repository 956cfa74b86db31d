// An adapter thread serves requests while a test thread arms faults and inspects the
// device, as on the testbed and the emulated bus.

#include "transport/usb/emulation/EmulatedVexaDevice.h"

#include "transport/usb/SmallVexaCatalogues.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ORV::Emulation {
namespace {

// The adapter thread sends 2000 write-read rounds while this thread arms 200 stall faults and
// reads device state, so the checks after join hold only if counters, faults and message store
// stay consistent across both threads.
TEST(EmulatedVexaDeviceThreads, RequestsWhileATestArmsFaultsAndInspects) {
    EmulatedVexaDevice dev(Testing::secondGenerationProfile());
    std::atomic<int> restarts{0};
    // An adapter that has the device back at once.
    dev.setRestartHandler([&](const EmulatedRestartingDevice::Restart&) {
        // The handler runs on the thread that sent the restart, here the adapter, so the count is
        // atomic; reenumerating at once brings the device straight back.
        restarts++;
        dev.reenumerate();
    });
    constexpr int kRounds = 2000;
    const SetupPacket write{0x41, 0x01, 0x0001, 0x0203, 6};
    const SetupPacket read{0xC1, 0x01, 0x0001, 0x0203, 6};
    const SetupPacket restart{0x21, 0xF3, 0, VexaInterfaceLayout::kDfuRuntime, 0};

    std::atomic<int> acked{0}, stalled{0};
    int lastAcked = -1; // read after join
    std::thread adapter([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Each round's body is six copies of the round number cut to a byte, e.g. round 300
            // writes 0x2C.
            const uint8_t b = uint8_t(i);
            const std::vector<uint8_t> body(6, b);
            auto w = dev.control(write, body);
            if (w.outcome == ControlOutcome::Ack) {
                acked++;
                lastAcked = i;
            } else {
                stalled++;
            }
            dev.control(read, {});
            // Rounds 0, 100, ..., 1900 send a restart, 20 in all, matching kRounds / 100 in both
            // restart checks.
            if (i % 100 == 0) {
                dev.control(restart, {});
            }
        }
    });
    for (int i = 0; i < kRounds / 10; ++i) {
        // Each fault matches any vendor OUT write with bRequest 1, whatever its wValue and wIndex;
        // each strike counts as one stalled write.
        dev.faults().add({{0x41, 0x01, std::nullopt, std::nullopt}, ControlFault::Kind::Stall});
        (void)dev.messageImage(1);
        (void)dev.counters();
        (void)dev.recentRequests();
        (void)dev.mode();
        (void)dev.installedFirmwareVersion();
        dev.setFieldUnsigned("/status/sample_rate_hz", 48000);
    }
    adapter.join();

    const auto c = dev.counters();
    EXPECT_EQ(acked + stalled, kRounds);
    EXPECT_EQ(int(c.messageWrites), acked.load());
    EXPECT_EQ(int(dev.faults().struck()), stalled.load());
    EXPECT_EQ(restarts.load(), kRounds / 100);
    EXPECT_EQ(int(c.reenumerations), kRounds / 100);
    ASSERT_GE(lastAcked, 0);
    // Only acked writes reach message 1, so its image ends as six copies of the last acked round's
    // byte.
    EXPECT_EQ(dev.messageImage(1), std::vector<uint8_t>(6, uint8_t(lastAcked)));
}

} // namespace
} // namespace ORV::Emulation
