// A host installs the emulated bus through the public headers and plugs a device it wrote.
#include <VexaAPI/VexaAPI.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace ORV::Emulation;

// A minimal USB 2.0 device whose string 1 is its serial number, with an empty configuration, at
// high speed on bus 1 port 1. Control transfers get a default reply.
class HostDevice : public EmulatedUsbDevice {
public:
    std::vector<uint8_t> deviceDescriptor() const override {
        return {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 1, 1};
    }
    std::vector<uint8_t> configurationDescriptor() const override {
        return {9, 2, 9, 0, 0, 1, 0, 0x80, 50};
    }
    std::optional<std::u16string> stringDescriptor(uint8_t index, uint16_t) const override {
        ++stringReads;
        return index == 1 ? std::optional<std::u16string>(u"HOST-1") : std::nullopt;
    }
    UsbSpeed speed() const override { return UsbSpeed::High; }
    uint32_t locationId() const override { return 0x01100000; }
    ControlReply control(const SetupPacket&, std::span<const uint8_t>) override { return {}; }

    // Mutable so that the const stringDescriptor can count its own calls for the test to read.
    mutable std::atomic<int> stringReads{0};
};

TEST(EmulatedBusHost, HostPlugsItsOwnDeviceIntoTheInstalledBus) {
    auto bus = EmulatedBus::install();
    ASSERT_NE(bus, nullptr);
    auto device = std::make_shared<HostDevice>();
    const auto id = bus->plug(device);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(bus->devices(), std::vector<EmulatedBus::DeviceId>{id});
    EXPECT_EQ(bus->device(id), device);
    // Plugging read the serial number through stringDescriptor, which counts each read.
    EXPECT_GT(device->stringReads.load(), 0); // the serial was read at plug time
    EXPECT_EQ(bus->counters().controlTransfers, 0u);
    EXPECT_TRUE(bus->setUnderrunOnShortReplies(id, true));
    EXPECT_TRUE(bus->unplug(id));
    EXPECT_TRUE(bus->devices().empty());
    // After unplugging, the id no longer names a device, so calls that target it report false.
    EXPECT_FALSE(bus->disconnectAtTransfer(id, 1));
    // Pairs with install, so later tests start without the emulated bus.
    EmulatedBus::uninstall();
}

} // namespace
